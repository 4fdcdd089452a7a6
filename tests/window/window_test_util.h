#pragma once
// Helpers of the window tests: an installation with the text catalogues in
// place and the desktop and dialog doubles installed.

#include <filesystem>
#include <memory>
#include <string>

#include "korvane/common/texts.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ui_services.h"
#include "test_support.h"

namespace korvane::test {

// Copies the two catalogues into "Localization/" of the installation.
inline void InstallCatalogues(const Installation& inst) {
  std::filesystem::create_directories(inst.File("Localization"));
  for (const char* name : {"Language_en.txt", "Language_de.txt"})
    std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/" + name, inst.File("Localization/") + name,
                               std::filesystem::copy_options::overwrite_existing);
}

// An installation with catalogues and the two doubles in place.
struct WindowFixture {
  Installation inst;
  std::shared_ptr<RecordingUiServices> ui = std::make_shared<RecordingUiServices>();
  std::shared_ptr<RecordingDialogFactory> dialogs = std::make_shared<RecordingDialogFactory>();
  ScopedUiServices uiScope{ui};
  ScopedDialogFactory dialogScope{dialogs};

  WindowFixture() { InstallCatalogues(inst); }
  ~WindowFixture() { UnloadLanguageLibrary(); }
  // Sets the language value and loads its catalogue.
  void UseLanguage(const std::string& language) {
    inst.SetValue("Language", language);
    LoadLanguageLibrary();
  }
};

}  // namespace korvane::test
