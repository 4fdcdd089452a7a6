// The monitor dialogs: the shared frame and the dialogs built on it, driven
// through their widgets on a temporary installation whose monitor file is
// written from literals or by the model.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <map>

#include "korvane/common/cipher.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/ini_file.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using Pairs = std::map<std::string, std::string>;

struct DialogFixture : test::WindowFixture {
  std::string monFile = inst.File("Monitors.mon");
  std::shared_ptr<RecordingSubDialogs> sub = std::make_shared<RecordingSubDialogs>();
  ScopedSubDialogs subScope{sub};
  TMonitoring list;

  DialogFixture() {
    inst.SetValue("MonFile", monFile);
    UseLanguage("english");
    IniFile::ClearCache();
  }
  void WriteMonitorFile(const std::string& bytes) {
    test::WriteFileBytes(monFile, bytes);
    IniFile::ClearCache();
    list.Load();
  }
  void SaveMonitors(std::vector<std::unique_ptr<TMonitoring>> monitors) {
    list.Items = std::move(monitors);
    list.Save();
    IniFile::ClearCache();
    list.Load();
  }
  std::string FileBytes() const { return std::filesystem::exists(monFile) ? test::ReadFileBytes(monFile) : ""; }
  Pairs Section(const std::string& name) const {
    Pairs pairs;
    for (auto& [key, value] : IniDocument::Parse(FileBytes()).ReadSectionPairs(name)) pairs[key] = value;
    return pairs;
  }
  std::unique_ptr<MonitorDialogFrame> Open(MonitorDialogKind kind, int monId) {
    DefaultDialogFactory factory;
    auto dialog = factory.CreateMonitorDialog(kind, MonitorDialogContext{&list, monId}, nullptr);
    auto* frame = dynamic_cast<MonitorDialogFrame*>(dialog.get());
    if (!frame) return nullptr;
    dialog.release();
    return std::unique_ptr<MonitorDialogFrame>(frame);
  }
};

template <class T>
T* Find(QWidget* root, const char* name) {
  T* widget = root->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

void SetText(QWidget* root, const char* name, const QString& text) { Find<QLineEdit>(root, name)->setText(text); }

// ------------------------------------------------------------------ frame

TEST(MonitorDialogFrame, NewServiceMonitorGetsTheFormDefaults) {
  DialogFixture f;
  auto dialog = f.Open(MonitorDialogKind::Service, -1);
  ASSERT_TRUE(dialog);
  SetText(dialog.get(), "DisplayName", "cron");
  ASSERT_TRUE(dialog->PressOk());
  const Pairs section = f.Section("0");
  const Pairs expected = {
      {"MonitoryType", "SERVICE"}, {"DisplayName", "cron"},        {"CheckInterval", "5 minute(s)"},
      {"AlertType", "0"},          {"ActionType", "0"},            {"AlertOfflineChecks", "1"},
      {"ActionOfflineChecks", "1"}, {"ScheduleMonitoring", "1"},   {"EMailNotification", "0"},
      {"NetSendNotification", "0"}, {"SMSNotification", "0"},      {"EMailRecipients", ""},
      {"NetSendRecipients", ""},   {"SMSRecipients", ""},          {"NotifiyBackups", "0"},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(section.count(key)) << key;
    EXPECT_EQ(section.at(key), value) << key;
  }
  EXPECT_FALSE(section.count("AlertRecipients"));
  EXPECT_EQ(f.Section("0Schedule").begin()->second, "7, 00:00 - 23:59");
}

}  // namespace
}  // namespace korvane
