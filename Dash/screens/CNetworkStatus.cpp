/*
 * Gives screens access to stored settings and status items through library objects that each
 * instance owns. Reads and writes go straight to those objects, while applying is put off by a
 * one-shot timer and its end is announced by a signal. A notice from the registered source makes
 * the instance read the store again before it tells its own listeners.
 */
#include "Dash/screens/CNetworkStatus.h"

#include <QPointer>
#include <QTimer>

#include "Shared/common/src/DebugLog.h"

namespace {

DebugLogModule g_log("../Dash/screens/CNetworkStatus", 0U, false);

// QPointer becomes null by itself when the source is destroyed, so objects made later simply skip
// the connect.
QPointer<QObject> g_source;  // GUI thread only

}  // namespace

void CNetworkStatus::SetConfigurationSource(QObject* source) { g_source = source; }

CNetworkStatus::CNetworkStatus()
    : m_settings(std::make_unique<Configurator>()), m_status(std::make_unique<SystemStatus>()), m_applyPending(0U) {
  (void)m_settings->read();  // an unreadable store is an empty view; the next notice reads again
  if (g_source) connect(g_source.data(), SIGNAL(NewConfigurationNotification()), this, SLOT(ConfigurationChange()));
}

CNetworkStatus::~CNetworkStatus() = default;

void CNetworkStatus::ConfigurationChange() {
  (void)m_settings->read();  // as at construction
  emit ConfigurationChanged();
}

int CNetworkStatus::RequestApply(int value) {
  LogTrace(g_log, __LINE__, static_cast<uint32_t>(value), "CNetworkStatus::apply", 0U, "", "", "");
  m_applyPending = 1U;
  // With this as the context, the call is dropped if the object is destroyed within the delay, and
  // that apply never runs.
  QTimer::singleShot(kApplyDelayMs, this, &CNetworkStatus::DeferredApply);
  return 1;
}

void CNetworkStatus::DeferredApply() {
  int const result = m_settings->apply(false);
  if (result != 0)
    LogTrace(g_log, __LINE__, static_cast<uint32_t>(result), "CNetworkStatus apply failed ", 0U, "", "", "");
  m_applyPending = 0U;
  // Emitted after a failed apply too, so it means finished, not succeeded; the flag is cleared
  // first so that directly connected slots already see 0.
  emit ApplyFinished();
}

int CNetworkStatus::GetSetting(const char* key, std::string& value) const { return m_settings->get(key, value); }

int CNetworkStatus::SetSetting(const char* key, const char* value) { return m_settings->set(key, value); }

int CNetworkStatus::QueryStatus(int item, bool& flag) const { return m_status->query(item, flag); }
