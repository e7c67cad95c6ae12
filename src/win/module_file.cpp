/*
 * Loads a module file, points its system clock import at TravikGetTickCount, and checks the
 * records built into the file. Load verifies the exports before it hands out entry points, then
 * patches the import in memory, so the file on disk stays as it is. CheckModuleInfo works on a
 * module handle, CheckVersionRecord on the path alone. All three return false with the reason in
 * error, which must not be null.
 */
#include "win/module_file.h"

#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "module/module_records.h"
#include "win/record_layout.h"

namespace t7::win {
namespace {

constexpr char SYSTEM_TICK_DLL[] = "KERNEL32.dll";
constexpr char SYSTEM_TICK_FUNCTION[] = "GetTickCount";
constexpr WORD RESOURCE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// AsFunction: an export's address as the function type that the caller knows it has. Through
// void(*)() so that the compiler takes the cast as meant.
template <class F>
F AsFunction(FARPROC address) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

std::string LastErrorText() {
  char text[256] = {};
  // Fetched before FormatMessageA, which may replace it. The buffer starts zeroed, so a code
  // without a system text yields the number alone.
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

// RedirectImport: the loaded module's import-table slot of dll!function now holds replacement.
bool RedirectImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return false;
  for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       import->Name != 0; ++import) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
    // The loader has already written addresses into the FirstThunk slots, so names come from the
    // separate lookup table when there is one. Entry i of both tables belongs to the same
    // function, which is why they advance together.
    const DWORD lookup =
        import->OriginalFirstThunk != 0 ? import->OriginalFirstThunk : import->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name record, so its value must not be followed as an offset.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD old = 0;
      // The slot may lie in a read-only page once loaded. Only this module's calls go through it;
      // other modules in the process keep the real function.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
        return false;
      }
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ModuleFile::Load(TravikModuleFunctions& functions, std::string* error) {
  // A second Load lets go of the first module, so handle_ holds at most one.
  Unload();
  handle_ = LoadLibraryA(path_.c_str());
  if (handle_ == nullptr) {
    *error = path_ + ": cannot load the module (" + LastErrorText() +
             "); build it with 'make windows' and keep TRAVIK.DLL beside it";
    return false;
  }
  FARPROC found[std::size(MODULE_EXPORTS)] = {};
  for (std::size_t i = 0; i < std::size(MODULE_EXPORTS); ++i) {
    const ExportOrdinal& e = MODULE_EXPORTS[i];
    found[i] = GetProcAddress(handle_, MAKEINTRESOURCEA(e.ordinal));
    // Ordinal and name must lead to one address; a missing name gives null, which differs from the
    // ordinal's address and so fails too.
    if (found[i] == nullptr || found[i] != GetProcAddress(handle_, e.name)) {
      *error = path_ + ": export " + e.name + " is not at ordinal " + std::to_string(e.ordinal) +
               "; rebuild the module from src/win/qort7.def";
      Unload();
      return false;
    }
  }
  // The index is the position in MODULE_EXPORTS, not the ordinal, so the order of that table
  // decides which address gets which type.
  functions.toolInit = AsFunction<TravikToolInit>(found[0]);
  functions.toolEnd = AsFunction<TravikToolEnd>(found[1]);
  functions.toolAtomHandler = AsFunction<ToolHandler>(found[2]);
  functions.toolMsgHandler = AsFunction<ToolHandler>(found[3]);
  functions.toolNotifyHandler = AsFunction<ToolHandler>(found[4]);
  if (!RedirectImport(handle_, SYSTEM_TICK_DLL, SYSTEM_TICK_FUNCTION,
                      reinterpret_cast<void*>(&TravikGetTickCount))) {
    *error = path_ + ": no import of " + SYSTEM_TICK_FUNCTION + " from " + SYSTEM_TICK_DLL +
             " to give the script's clock; the module must take its time from the system";
    Unload();
    return false;
  }
  return true;
}

// Does nothing when no module is held. Function pointers that Load gave out are not cleared here
// and must not be called afterwards.
void ModuleFile::Unload() {
  if (handle_ != nullptr) FreeLibrary(handle_);
  handle_ = nullptr;
}

bool CheckModuleInfo(HMODULE module, std::string* error) {
  const char* const where = "module information record \"" T7_MODULE_INFO_NAME "\"";
  HRSRC found = FindResourceExA(module, RT_RCDATA, T7_MODULE_INFO_NAME, RESOURCE_LANGUAGE);
  if (found == nullptr) {
    *error = std::string(where) + ": no raw-data resource in US English; see src/win/qort7.rc";
    return false;
  }
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  const std::vector<std::uint8_t> expected = ModuleInfoBytes();
  // The size is compared before the bytes, so memcmp never reads past the end of the resource.
  if (data == nullptr || size != expected.size() ||
      std::memcmp(data, expected.data(), expected.size()) != 0) {
    *error = std::string(where) + ": " + std::to_string(size) +
             " bytes that differ from module_records.h; rebuild from src/win/qort7.rc";
    return false;
  }
  return true;
}

bool CheckVersionRecord(const std::string& path, std::string* error) {
  const std::string where = path + ": version record";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, info.data())) {
    *error = where + ": missing (" + LastErrorText() + "); see src/win/qort7.rc";
    return false;
  }
  void* value = nullptr;
  UINT length = 0;
  const VersionNumbers numbers = VersionResourceNumbers();
  // value points into info, which must stay alive through the checks below. The length is tested
  // before the block is read as a structure.
  if (!VerQueryValueA(info.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    *error = where + ": no fixed file information";
    return false;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != VS_FFI_SIGNATURE || fixed->dwFileVersionMS != numbers.ms ||
      fixed->dwFileVersionLS != numbers.ls || fixed->dwProductVersionMS != numbers.ms ||
      fixed->dwProductVersionLS != numbers.ls || fixed->dwFileType != VFT_DLL) {
    *error = where + ": version numbers or file type differ from module_records.h";
    return false;
  }
  // The translation is a list of language and code page pairs; only the first pair, four bytes, is
  // compared.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length) ||
      length < 2 * sizeof(WORD) || static_cast<const WORD*>(value)[0] != T7_VERSION_LANGUAGE ||
      static_cast<const WORD*>(value)[1] != T7_VERSION_CODE_PAGE) {
    *error = where + ": translation is not US English with code page 1252";
    return false;
  }
  for (std::uint32_t i = 0; i < VERSION_STRING_COUNT; ++i) {
    const VersionString& s = VERSION_STRINGS[i];
    const std::string key = std::string("\\StringFileInfo\\" T7_VERSION_BLOCK "\\") + s.key;
    // A missing string and a different one give the same error. The value is read only after the
    // query has succeeded, and compared up to its first NUL.
    if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) ||
        std::string(static_cast<const char*>(value)) != s.value) {
      *error = where + ": " + s.key + " is not \"" + s.value + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace t7::win
