#pragma once
// Stands for the main panel dialog as the source of new-configuration notices.
#include <QObject>

class ConfigSource : public QObject {
  Q_OBJECT

 signals:
  void NewConfigurationNotification();
};
