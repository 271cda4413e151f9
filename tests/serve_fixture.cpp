// The service exactly as the program runs it, but on the roots given as arguments and without a browser.
#include "startup.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> roots(argv + 1, argv + argc);
    startUp([&roots] { return roots; }, false);
    return 0;
}
