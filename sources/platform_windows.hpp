// What platform_windows.cpp offers beyond the common seam, for its own use and its tests.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>
#include <string_view>
#include <vector>

// Conversions between the program's byte strings and the UTF-16 of Windows' wide-character calls, used
// throughout platform_windows.cpp. Both accept any input and never fail. File names on Windows are not always
// valid UTF-16: a lone surrogate becomes the three bytes of its code point, as in WTF-8, and comes back as
// the same unit, so that every listed name can be opened again. Any other ill-formed UTF-8 sequence becomes
// U+FFFD, and so does each half of a pair written as two surrogates, which no name ever turns into.
void appendWide(std::string_view utf8, std::wstring& out);
void appendUtf8(std::wstring_view utf16, std::string& out);

// The roots from A: to Z: whose drive type, by the first query, is removable or fixed, in letter order, but
// for a letter that would count data another letter counts, by what its DOS device is (the second query): a
// path on a drive (\??\C:\folder, as subst makes), the same device as a letter before it, or a folder of a
// device that another letter stands for (\Device\HarddiskVolume3\Users, as DefineDosDevice makes with a raw
// target). The drive type of such a letter is that of the volume it points into. listDrives asks GetDriveTypeW
// and QueryDosDeviceW.
using DriveTypeQuery = UINT(WINAPI*)(LPCWSTR root);
using DosDeviceQuery = DWORD(WINAPI*)(LPCWSTR device, LPWSTR target, DWORD capacity);
std::vector<std::string> localDrives(DriveTypeQuery driveType, DosDeviceQuery dosDevice);

// The calls through which the platform layer reaches the file system: the system's own, unless a test has put
// replays of its own in their place (only while no walk is running). Directories are opened by path with
// OpenByPath (the root) or through their parent's handle with OpenRelative, asked about with QueryInformation,
// listed with QueryDirectory and closed with Close; a root is examined with GetAttributes, and FindFirst and
// EndFind give the tag of a root that is a reparse point.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                          PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                                          ULONG fileAttributes, ULONG shareAccess, ULONG disposition, ULONG options,
                                          PVOID eaBuffer, ULONG eaLength);
using NtQueryInformationFileCall = NTSTATUS(NTAPI*)(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                                    ULONG length, FILE_INFORMATION_CLASS informationClass);
using NtQueryDirectoryFileCall = NTSTATUS(NTAPI*)(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                                                  PVOID apcContext, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                                                  ULONG length, FILE_INFORMATION_CLASS informationClass,
                                                  BOOLEAN singleEntry, PUNICODE_STRING fileName,
                                                  BOOLEAN restartScan);
struct FileSystemCalls {
    BOOL(WINAPI* GetAttributes)(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data);
    HANDLE(WINAPI* FindFirst)(LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS search,
                              LPVOID filter, DWORD flags);
    BOOL(WINAPI* EndFind)(HANDLE find);
    HANDLE(WINAPI* OpenByPath)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile);
    NtCreateFileCall OpenRelative;
    NtQueryInformationFileCall QueryInformation;
    NtQueryDirectoryFileCall QueryDirectory;
    BOOL(WINAPI* Close)(HANDLE handle);
};
extern FileSystemCalls fileSystemCalls;

// ntdll's RtlSetProcessPlaceholderCompatibilityMode, which exposePlaceholders calls; null where the system
// lacks it. Tests put a recording one in its place.
using PlaceholderModeCall = CHAR(NTAPI*)(CHAR mode);
extern PlaceholderModeCall placeholderModeCall;
