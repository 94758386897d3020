// The texts of library setup are constants so far; this file keeps the area's layout whole.
#include "setup/texts.hpp"
