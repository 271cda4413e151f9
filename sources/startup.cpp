#include "startup.hpp"

#include "http.hpp"
#include "lifecycle.hpp"
#include "platform.hpp"
#include "scan.hpp"
#include "server.hpp"
#include "walk.hpp"

#include <algorithm>
#include <thread>

namespace {

std::string hexToken(const unsigned char (&bytes)[24]) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 15]);
    }
    return token;
}

}  // namespace

void startUp(const std::function<std::vector<std::string>()>& findDrives, bool launchBrowser) {
    // Before any listing, drives included: a placeholder listed while disguised would pass for a plain file.
    exposePlaceholders();
    boundFreeMemory();
    setConsoleTitle("SORBELUNE – Analyse de sauvegarde");
    fillExtIndex();
    const std::size_t descriptors = raiseDescriptorLimit();
    growDescriptorTable(std::min(descriptors, descriptorsAtOnce));  // while this is the only thread
    Service service;
    service.Drives = findDrives();
    service.Exit = delayedExit;
    service.StartScan = startScanThread;

    unsigned char bytes[24];
    if (!secureRandom(bytes, sizeof bytes))
        return;
    service.Token = hexToken(bytes);

    auto listener = openListener();
    if (!listener)
        return;
    // Everything the program holds for good is open now: the standard streams and whatever its starter left
    // it, the listener and its event loop. The connections and the walk share the rest.
    noteDescriptorsAtRest(descriptorsOpen());
    const DescriptorBudget budget = descriptorBudget(descriptors, descriptorsAtRest());
    if (budget.Connections == 0)
        return;  // too few to serve a page and walk a drive without a directory going unread for want of one
    service.Bound = listener.get();
    const std::string baseURL = "http://" + addressText(*listener) + "/" + service.Token;

    if (launchBrowser) {
        try {
            startDetachedThread([address = baseURL + "/"] { openBrowser(address); });
        } catch (...) {
            // No thread for the browser: the banner still gives the address to open by hand.
        }
    }

    writeBanner("SORBELUNE - Analyse de sauvegarde\n"
                "Ouvrez si nécessaire : " + baseURL + "/\n"
                "Fermez cette fenêtre pour arrêter le logiciel.\n");
    serve(*listener, service, budget.Connections);
}
