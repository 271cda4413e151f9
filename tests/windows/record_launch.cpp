// Stands in for rundll32.exe in the end-to-end test under Wine: appends one line to C:\launches.txt with the
// file it was started from, its whole command line and its current directory, "|" between them, in UTF-8, then
// ends.
#include <windows.h>

#include <string>

int main() {
    wchar_t module[32768];
    const DWORD length = GetModuleFileNameW(nullptr, module, 32768);
    wchar_t current[32768];
    const DWORD currentLength = GetCurrentDirectoryW(32768, current);
    const std::wstring line = std::wstring(module, length) + L"|" + GetCommandLineW() + L"|" +
                              std::wstring(current, currentLength) + L"\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size, nullptr, nullptr);
    const HANDLE out = CreateFileW(L"C:\\launches.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written;
    const bool ok = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(out);
    return ok ? 0 : 1;
}
