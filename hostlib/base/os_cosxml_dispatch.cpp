// The dispatch walk: the document's nodes are matched against the template's
// elements with two node stacks, and the bound handlers run in document order.
#include <cstring>

#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_handle.h"

#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_XML_SOURCE, m_posxmlimpl, 64, "xml>>> m_posxmlimpl is null...", fallback)

namespace {

enum Kind { kEnter, kExit, kUnknown, kUnordered };
// The steps of the walk; kEnd finishes it.
enum Step { kMatch, kDescend, kLeave, kNext, kEnd };

COsXmlImpl* ImplOf(COsXml* xml) { return const_cast<COsXmlImpl*>(OsXmlInspect::Impl(*xml)); }

class Walker {
 public:
  Walker(COsXmlImpl& document, COsXml& tmpl, void* arg)
      : m_d(document), m_dx(*document.m_posxmlOwner), m_tx(tmpl), m_t(*ImplOf(&tmpl)), m_arg(arg) {}

  EOSSTS Run() {
    // However the walk ends (its last element, a handler's status, a navigation error
    // or a handler's exception), the reader is free again, the caller's node stack is
    // back as it was and the template is at its root.
    struct Restore {
      Walker& w;
      int level;
      OsXmlAtom* nodes[OS_XML_MAX_DEPTH];
      explicit Restore(Walker& walker) : w(walker), level(walker.m_d.m_lCurrentNode) {
        memcpy(nodes, w.m_d.m_apNodes, sizeof nodes);
        w.m_d.m_blDispatching = true;
      }
      ~Restore() {
        memcpy(w.m_d.m_apNodes, nodes, sizeof nodes);
        w.m_d.m_lCurrentNode = level;
        (void)w.m_tx.NodeRoot();
        w.m_d.m_blDispatching = false;
      }
      Restore(const Restore&) = delete;
      Restore& operator=(const Restore&) = delete;
    } restore(*this);
    const EOSSTS pushed = m_dx.NodePush();
    if (pushed != OS_STS_SUCCESS) return OS_XML_LOG(64, "XML error...%d", static_cast<int>(pushed)), OS_STS_FAIL;
    (void)m_tx.NodeRoot();
    m_matched = Current(m_t);
    Step step = kMatch;
    while (step != kEnd) {
      switch (step) {
        case kMatch: step = Match(); break;
        case kDescend: step = Descend(); break;
        case kLeave: step = Leave(); break;
        case kNext: step = Next(); break;
        case kEnd: break;
      }
    }
    return m_result;
  }

 private:
  static OsXmlAtom* Current(COsXmlImpl& impl) { return impl.m_apNodes[impl.m_lCurrentNode]; }

  bool SameName() const {
    const OsXmlAtom* t = m_t.m_apNodes[m_t.m_lCurrentNode];
    const OsXmlAtom* d = m_d.m_apNodes[m_d.m_lCurrentNode];
    return t->lName == d->lName && memcmp(m_t.m_pszCopy + t->szName, m_d.m_pszCopy + d->szName, t->lName) == 0;
  }

  // The template cursor's next sibling, wrapping round to the first one.
  void TemplateNext() {
    if (m_tx.NodeNext() == OS_STS_SUCCESS) return;
    if (m_t.m_lCurrentNode == 0) {
      (void)m_tx.NodeRoot();
      return;
    }
    (void)m_tx.NodePop();
    (void)m_tx.NodePush();
    (void)m_tx.NodeChild();
  }

  // The template parent of the cursor's element; the last match at the lowest level.
  OsXmlAtom* TemplateParent() {
    OsXmlAtom* parent = m_t.NodeGetParentAtom();
    return parent ? parent : m_matched;
  }

  // Calls the handler of kind from element's record for the document's current node;
  // false when it stopped the walk.
  bool Call(const OsXmlAtom* element, Kind kind) {
    const OsXmlCallbacks* record = element ? element->pCallbacks : nullptr;
    if (!record) return true;
    void* const objects[] = {record->pvObjectEnter, record->pvObjectExit, record->pvObjectUnknown,
                             record->pvObjectUnordered};
    const OsXmlCallbackFunction functions[] = {record->osxmlcallbackfunctionEnter, record->osxmlcallbackfunctionExit,
                                               record->osxmlcallbackfunctionUnknown,
                                               record->osxmlcallbackfunctionUnordered};
    if (!objects[kind] || !functions[kind]) return true;
    OsXmlCallback callback{};
    callback.pvObject = objects[kind];
    callback.posxml = &m_dx;
    callback.lLevel = m_level;
    callback.szNodeName = m_d.TerminateName();
    callback.szNodeValue = m_d.TerminateValue();
    callback.pvNameArg = record->pvNameArg;
    callback.pvArg = m_arg;
    const EOSSTS status = functions[kind](&callback);
    m_d.RestoreValue();
    m_d.RestoreName();
    if (status == OS_STS_SUCCESS) return true;
    m_result = status;
    return false;
  }

  Step Match() {
    const OsXmlAtom* first = Current(m_t);
    bool moved = false;
    // Bounded by the template's size as well, so no arrangement of elements can spin.
    for (int tries = m_t.m_lAtomsInUse; !SameName(); --tries) {
      moved = true;
      TemplateNext();
      if (Current(m_t) == first || tries <= 0) {
        m_unknown = true;
        return Call(TemplateParent(), kUnknown) ? kDescend : kEnd;
      }
    }
    m_matched = Current(m_t);
    if (moved && !Call(TemplateParent(), kUnordered)) return kEnd;
    return Call(m_matched, kEnter) ? kDescend : kEnd;
  }

  Step Descend() {
    EOSSTS status = m_dx.NodePush();
    if (status == OS_STS_SUCCESS) status = m_dx.NodeChild();
    if (status == OS_STS_NOMORE || (status == OS_STS_SUCCESS && m_unknown)) return kLeave;
    if (status != OS_STS_SUCCESS) return Error(status);
    ++m_level;
    status = m_tx.NodePush();
    if (status == OS_STS_SUCCESS) status = m_tx.NodeChild();
    if (status == OS_STS_SUCCESS) return kMatch;
    if (status != OS_STS_NOMORE) return Error(status);
    // The matched element expects no children: each one goes to its unknown handler.
    (void)m_tx.NodePop();
    do {
      if (!Call(Current(m_t), kUnknown)) return kEnd;
    } while (m_dx.NodeNext() == OS_STS_SUCCESS);
    --m_level;
    return kLeave;
  }

  Step Leave() {
    (void)m_dx.NodePop();
    if (!m_unknown && !Call(Current(m_t), kExit)) return kEnd;
    m_unknown = false;
    return m_level == 0 ? kEnd : kNext;
  }

  Step Next() {
    const EOSSTS status = m_dx.NodeNext();
    if (status == OS_STS_SUCCESS) {
      TemplateNext();
      return kMatch;
    }
    if (status != OS_STS_NOMORE) return Error(status);
    (void)m_tx.NodePop();
    --m_level;
    return kLeave;
  }

  // An unexpected navigation result ends the walk rather than matching the same node again.
  Step Error(EOSSTS status) {
    OS_XML_LOG(64, "XML error...%d", static_cast<int>(status));
    m_result = OS_STS_FAIL;
    return kEnd;
  }

  COsXmlImpl& m_d;
  COsXml& m_dx;
  COsXml& m_tx;
  COsXmlImpl& m_t;
  void* m_arg;
  OsXmlAtom* m_matched = nullptr;
  int m_level = 0;
  bool m_unknown = false;
  EOSSTS m_result = OS_STS_SUCCESS;
};

}  // namespace

EOSSTS COsXml::Dispatch(void* a_pvArg) {
  IMPL_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  // A walk from a handler would move the running walk's node stack under it.
  if (impl.RefuseWhileDispatching("Dispatch")) return OS_STS_FAIL;
  if (!impl.m_posxmlTemplate) return OS_XML_LOG(64, "Must call DispatchLoad first..."), OS_STS_FAIL;
  if (impl.m_nState != OS_XML_STATE_LOADED) return OS_XML_LOG(64, "Must call DispatchLoad first..."), OS_STS_FAIL;
  if (!impl.Loaded()) return OS_XML_LOG(64, "Must call COsXmlImpl::DocumentLoad first..."), OS_STS_FAIL;
  if (!impl.m_apNodes[impl.m_lCurrentNode]) return OS_STS_NOMORE;
  if (!ImplOf(impl.m_posxmlTemplate)->Loaded()) return OS_XML_LOG(64, "Must call DispatchLoad first..."), OS_STS_FAIL;
  return Walker(impl, *impl.m_posxmlTemplate, a_pvArg).Run();
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char* a_szDocument, void* a_pvArg) {
  IMPL_CHECK(OS_STS_FAIL);
  const EOSSTS loaded = DocumentLoad(a_szDocument);
  return loaded == OS_STS_SUCCESS ? Dispatch(a_pvArg) : loaded;
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char* a_szDocument, long a_lDocumentLength, void* a_pvArg) {
  IMPL_CHECK(OS_STS_FAIL);
  const EOSSTS loaded = DocumentLoad(a_szDocument, a_lDocumentLength);
  return loaded == OS_STS_SUCCESS ? Dispatch(a_pvArg) : loaded;
}
