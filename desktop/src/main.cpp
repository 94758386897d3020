#include "core/startup.hpp"

int main() { return kestrom::desktop::desktop_run_headless(); }
