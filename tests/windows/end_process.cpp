// Ends itself the way the program does, or by ExitProcess when given "exit-process", for end-process.sh. A
// fiber-local storage callback says on standard output when the system runs the clean-up of an orderly exit,
// which ExitProcess does (as it runs the detach code of every DLL) and an immediate end must not.
#include "platform.hpp"

#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
    const DWORD slot = FlsAlloc([](PVOID) {
        static const char text[] = "clean-up ran\n";
        DWORD written;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
    });
    FlsSetValue(slot, reinterpret_cast<PVOID>(1));
    // A thread that is busy when the end comes, as a scan would be.
    CreateThread(nullptr, 0, [](LPVOID) -> DWORD { for (;;) Sleep(1); }, nullptr, 0, nullptr);
    Sleep(10);
    if (argc > 1 && std::strcmp(argv[1], "exit-process") == 0)
        ExitProcess(0);
    endProcessNow();
}
