// The host types the host monitor dialog offers are the engine's: each word
// in its list has a row in the engine's table of host types.

#include <QComboBox>
#include <gtest/gtest.h>

#include "korvane/config/monitoring.h"
#include "korvane/engine/host_probes.h"
#include "korvane/window/monitor_dialogs.h"
#include "window_test_util.h"

namespace korvane {
namespace {

TEST(HostTypes, EveryTypeTheHostDialogOffersHasARowOfTheEngine) {
  test::WindowFixture f;
  f.inst.SetValue("MonFile", f.inst.File("Monitors.mon"));
  f.UseLanguage("english");
  TMonitoring list;
  const auto dialog = CreateHostMonitorDialog(MonitorDialogContext{&list, -1}, nullptr);
  auto* types = dialog->findChild<QComboBox*>(QStringLiteral("HostType"));
  ASSERT_NE(types, nullptr);
  ASSERT_GT(types->count(), 0);
  for (int i = 0; i < types->count(); ++i) {
    const std::string word = types->itemText(i).toStdString();
    const HostType* row = FindHostType(word);
    ASSERT_NE(row, nullptr) << "no host type \"" << word << "\" in the engine";
    EXPECT_NE(row->test, nullptr) << word;
  }
}

}  // namespace
}  // namespace korvane
