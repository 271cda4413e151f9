// The program entry: no argument, environment variable or file is read; every way out ends with status 0.
#include "platform.hpp"
#include "startup.hpp"

int main() {
    try {
        startUp(listDrives, true);
    } catch (...) {
        // Start-up failures end the program silently.
    }
    // Ends without running static destructors: a scan thread may still be walking, and the state it updates
    // must not be torn down under it.
    endProcessNow();
}
