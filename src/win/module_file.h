// module_file.h: QORT7.QOR as a host loads it: LoadLibrary, the five entry points by ordinal,
// and the checks of its two records. Used by t7script.exe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "win/travik_test.h"

namespace t7::win {

// The exports by ordinal, as the host's loader finds them.
struct ExportOrdinal {
  WORD ordinal;
  const char* name;
};
inline constexpr ExportOrdinal MODULE_EXPORTS[] = {
    {36, "ToolInit"},       {37, "ToolEnd"},           {38, "ToolAtomHandler"},
    {39, "ToolMsgHandler"}, {40, "ToolNotifyHandler"},
};

// ModuleFile: one load of the module file. Load fills functions with the exports found by
// ordinal (each must be the export of the same name too) and puts TravikGetTickCount in place
// of the module's import of kernel32's GetTickCount, so that the script's clock answers it.
class ModuleFile {
 public:
  explicit ModuleFile(std::string path) : path_(std::move(path)) {}
  ~ModuleFile() { Unload(); }
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  const std::string& path() const { return path_; }
  HMODULE handle() const { return handle_; }

  bool Load(TravikModuleFunctions& functions, std::string* error);
  void Unload();

 private:
  std::string path_;
  HMODULE handle_ = nullptr;
};

// CheckModuleInfo: the "QORTOOLINFO" raw-data resource (US English) is the record byte for byte.
bool CheckModuleInfo(HMODULE module, std::string* error);
// CheckVersionRecord: the file's version resource: 3.0.0.0, file type DLL, the translation
// US English / 1252 and every string of its table.
bool CheckVersionRecord(const std::string& path, std::string* error);

}  // namespace t7::win
