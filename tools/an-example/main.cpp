// A tiny host: loads the library and prints what it is.
#include <iostream>

#include "api/analytic_api.h"

int main() {
    std::cout << "road-analytics host example: library loaded\n";
    return 0;
}
