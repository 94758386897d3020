#include "shell/gtk_shell.hpp"

int main() { return kestrom::desktop::shell::desktop_run({}); }
