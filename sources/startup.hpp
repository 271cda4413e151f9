// Start-up: the steps that run once before the first request is served.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Asks to see cloud placeholders as they are, fills the extension index, takes the drives, draws the token, opens the listener, starts the browser when
// asked, prints the banner and serves until the server fails. Returns silently when the token cannot be drawn,
// the listener cannot be opened, or the descriptor limit leaves too few for a connection and a walk beside what
// the program holds (descriptorBudget).
void startUp(const std::function<std::vector<std::string>()>& findDrives, bool launchBrowser);
