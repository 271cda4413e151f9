#include "lifecycle.hpp"

#include "platform.hpp"
#include "scan.hpp"

#include <chrono>
#include <thread>

void startScanThread(std::stop_token stop, std::vector<std::string> roots) {
    startDetachedThread([stop = std::move(stop), roots = std::move(roots)] {
        try {
            scan(stop, roots);
        } catch (...) {
            // Only allocation can throw in a scan (the walk ends itself cut short on it, and this catches the
            // rest): end it as one cut short, so that its report says it is partial, rather than stay Running.
            endScan(stop, true);
        }
    });
}

void delayedExit() {
    try {
        startDetachedThread([] {
            std::this_thread::sleep_for(std::chrono::nanoseconds(300'000'000));
            endProcessNow();
        });
    } catch (...) {
        endProcessNow();
    }
}
