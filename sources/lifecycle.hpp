// The threads that commands set going beside the server: the scan of an accepted start and the delayed end
// of the process. Start-up hands both to the service.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

// Sleeps 300 ms on a thread of its own, then ends the process with status 0.
void delayedExit();

// Runs an accepted scan on a thread of its own and returns at once; throws when no thread can be made.
void startScanThread(std::stop_token stop, std::vector<std::string> roots);
