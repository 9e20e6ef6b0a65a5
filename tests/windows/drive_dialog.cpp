// Test helper for the Windows end-to-end runs: drives the real open dialog and the real message boxes of a
// running collegamenti.exe, as an operator would.
//
//   drive_dialog wait-dialog             waits for the open dialog and prints its title and file types
//   drive_dialog open PATH               types PATH into the dialog's file-name field and presses Open
//   drive_dialog cancel                  presses Cancel in the open dialog
//   drive_dialog wait-message            waits for a message box and describes it, leaving it open
//   drive_dialog message                 describes the message box, then presses OK
//   drive_dialog resources FILE          prints the version resource's strings and the manifest of FILE
//
// A window is described on stdout, in UTF-8, one "key=value" line each: title, rect (WxH+X+Y on the
// screen), and for the dialog its file type and read-only check box, for a box its text (a carriage return
// shown as "\r"), buttons and icon. Every command waits at most 30 seconds; exit status 1 when the window
// never came or could not be driven (or the driver itself failed: it says why on stderr), 2 for a wrong
// command line. `resources` reads the file as the system does (GetFileVersionInfoW, FindResourceW): one
// "key=value" line for the fixed file version and each string of the Italian (Unicode) block, then
// "manifest=" and the manifest's text; exit status 1 when the file has neither.
#include <windows.h>
// needs windows.h before it
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kDialogTitle = L"Selezionare il database da utilizzare.";
constexpr const wchar_t* kBoxClass = L"#32770";
constexpr const wchar_t* kApplicationTitle = L"collegamenti";
constexpr DWORD kWaitMilliseconds = 30000;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

void Print(const std::string& key, const std::wstring& value) {
  std::string line = key + "=";
  for (char c : Utf8(value)) {
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The longest text read from a control: a length beyond it (or below zero, as an error) reads nothing.
constexpr long long kMostCharacters = 1 << 20;

// Text of a length the window reported, read by `fill` (which returns how many characters it wrote, or a
// negative error): empty when either number makes no sense, for the window may change or go in between.
template <class Fill>
std::wstring TextOfLength(long long length, Fill fill) {
  if (length < 0 || length > kMostCharacters) {
    return {};
  }
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const long long written = fill(text.data(), static_cast<int>(text.size()));
  if (written < 0 || written >= static_cast<long long>(text.size())) {
    return {};
  }
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::wstring WindowText(HWND window) {
  return TextOfLength(GetWindowTextLengthW(window), [window](wchar_t* buffer, int size) {
    return static_cast<long long>(GetWindowTextW(window, buffer, size));
  });
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

HWND WaitForWindow(const wchar_t* window_class, const wchar_t* title) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kWaitMilliseconds) {
    HWND window = FindWindowW(window_class, title);
    if (window != nullptr && IsWindowVisible(window)) {
      Sleep(300);  // let the dialog finish its own set-up before it is driven
      return window;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "drive_dialog: no window '%s' appeared\n", Utf8(title).c_str());
  return nullptr;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The dialog's file-name field: the edit inside the file-name combo box (0x47c) of the Explorer-style
// dialog, or the plain edit 0x480 of the classic one.
HWND FileNameField(HWND dialog) {
  if (HWND combo = GetDlgItem(dialog, 0x47c)) {
    if (HWND edit = FindWindowExW(combo, nullptr, L"Edit", nullptr)) {
      return edit;
    }
    return combo;
  }
  if (HWND edit = GetDlgItem(dialog, 0x480); edit != nullptr && IsWindowVisible(edit)) {
    return edit;
  }
  for (HWND child : Children(dialog)) {
    if (ClassOf(child) == L"Edit" && IsWindowVisible(child)) {
      return child;
    }
  }
  return nullptr;
}

// Where the window is on the screen, as ImageMagick's geometry WxH+X+Y, for a screenshot of it alone.
void PrintPlace(HWND window) {
  RECT place{};
  GetWindowRect(window, &place);
  Print("rect", std::to_wstring(place.right - place.left) + L"x" + std::to_wstring(place.bottom - place.top) +
                    L"+" + std::to_wstring(place.left) + L"+" + std::to_wstring(place.top));
}

int DescribeDialog(HWND dialog) {
  Print("title", WindowText(dialog));
  PrintPlace(dialog);
  // The "open as read-only" check box (0x410) is there unless the flags hide it.
  HWND read_only = GetDlgItem(dialog, 0x410);
  Print("readonly", read_only != nullptr && IsWindowVisible(read_only) ? L"shown" : L"hidden");
  // The "files of type" combo box (0x470) shows the filter's description.
  if (HWND types = GetDlgItem(dialog, 0x470)) {
    Print("types", WindowText(types));
    const LRESULT index = SendMessageW(types, CB_GETCURSEL, 0, 0);
    if (index != CB_ERR) {
      Print("type", TextOfLength(SendMessageW(types, CB_GETLBTEXTLEN, index, 0), [&](wchar_t* buffer, int) {
              return static_cast<long long>(
                  SendMessageW(types, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer)));
            }));
    }
  }
  return 0;
}

int DescribeBox(HWND box) {
  Print("title", WindowText(box));
  PrintPlace(box);
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  Print("text", text);
  std::wstring buttons;
  bool icon = false;
  for (HWND child : Children(box)) {
    if (!IsWindowVisible(child)) {
      continue;
    }
    const std::wstring type = ClassOf(child);
    if (type == L"Button") {
      buttons += (buttons.empty() ? L"" : L",") + WindowText(child);
    } else if (type == L"Static" &&
               (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == static_cast<LONG>(SS_ICON)) {
      icon = icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
    }
  }
  Print("buttons", buttons);
  Print("icon", icon ? L"yes" : L"none");
  return 0;
}

int Press(HWND window, int id) {
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
  // Wait for the window to go away, so that the caller knows the press was taken.
  const DWORD start = GetTickCount();
  while (IsWindow(window) && IsWindowVisible(window) && GetTickCount() - start < kWaitMilliseconds) {
    Sleep(100);
  }
  if (IsWindow(window) && IsWindowVisible(window)) {
    std::fprintf(stderr, "drive_dialog: the window did not close\n");
    return 1;
  }
  return 0;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: drive_dialog wait-dialog | open PATH | cancel | wait-message | message | resources FILE\n");
  return 2;
}

// EnumResourceLanguagesW's callback: adds one language, in hexadecimal, to the list at `found`.
BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
  auto& list = *reinterpret_cast<std::wstring*>(found);
  wchar_t hex[8];
  std::swprintf(hex, 8, L"%04X", language);
  list += (list.empty() ? L"" : L" ") + std::wstring(hex);
  return TRUE;
}

// The version resource and the manifest of `file`, as the system reads them.
int DescribeResources(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    std::fprintf(stderr, "drive_dialog: no version resource (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
    std::fprintf(stderr, "drive_dialog: the version resource cannot be read\n");
    return 1;
  }
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    Print("fixed", std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                       std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                       std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
                       std::to_wstring(LOWORD(fixed->dwFileVersionLS)));
  }
  // The languages the string blocks are given in ("Translation": language and code page pairs).
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
    const auto* pairs = static_cast<const WORD*>(value);
    std::wstring translations;
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) {
      wchar_t pair[16];
      std::swprintf(pair, 16, L"%ls%04X%04X", translations.empty() ? L"" : L" ", pairs[i], pairs[i + 1]);
      translations += pair;
    }
    Print("Translation", translations);
  }
  for (const wchar_t* key : {L"ProductName", L"FileVersion", L"ProductVersion", L"SQLite", L"FileDescription",
                             L"Comments", L"OriginalFilename", L"LegalCopyright"}) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\041004B0\\") + key;
    if (VerQueryValueW(block.data(), query.c_str(), &value, &length) && length > 0) {
      Print(Utf8(key), std::wstring(static_cast<const wchar_t*>(value)));
    }
  }
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // The language the version resource itself is filed under, as the system finds it.
  std::wstring languages;
  if (module != nullptr) {
    EnumResourceLanguagesW(module, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), AddLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
  }
  Print("VersionLanguage", languages);
  HRSRC manifest =
      module == nullptr ? nullptr : FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  HGLOBAL loaded = manifest == nullptr ? nullptr : LoadResource(module, manifest);
  const char* text = loaded == nullptr ? nullptr : static_cast<const char*>(LockResource(loaded));
  if (text == nullptr) {
    std::fprintf(stderr, "drive_dialog: no manifest\n");
    return 1;
  }
  const std::string manifest_text =
      "manifest=\n" + std::string(text, SizeofResource(module, manifest)) + "\n";
  std::fwrite(manifest_text.data(), 1, manifest_text.size(), stdout);
  FreeLibrary(module);
  return 0;
}

}  // namespace

int Drive() {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" only, whatever the C runtime's text mode would add
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) {
    return Usage();
  }
  const std::wstring command = arguments[1];
  if (command == L"resources") {
    return count == 3 ? DescribeResources(arguments[2]) : Usage();
  }
  if (command == L"wait-dialog" || command == L"open" || command == L"cancel") {
    if (command == L"open" && count != 3) {
      return Usage();
    }
    HWND dialog = WaitForWindow(kBoxClass, kDialogTitle);
    if (dialog == nullptr) {
      return 1;
    }
    if (command == L"wait-dialog") {
      return DescribeDialog(dialog);
    }
    if (command == L"cancel") {
      return Press(dialog, IDCANCEL);
    }
    HWND field = FileNameField(dialog);
    if (field == nullptr) {
      std::fprintf(stderr, "drive_dialog: no file-name field in the dialog\n");
      return 1;
    }
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(arguments[2]));
    return Press(dialog, IDOK);
  }
  if (command == L"wait-message" || command == L"message") {
    HWND box = WaitForWindow(kBoxClass, kApplicationTitle);
    if (box == nullptr) {
      return 1;
    }
    DescribeBox(box);
    return command == L"message" ? Press(box, IDOK) : 0;
  }
  return Usage();
}

int main() {
  try {
    return Drive();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "drive_dialog: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "drive_dialog: unknown failure\n");
  }
  return 1;
}
