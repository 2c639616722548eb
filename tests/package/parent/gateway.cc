// Configured, never built: see CMakeLists.txt.
#include "gateway/kx_teskdb.h"

int main() { return Kx_Open(); }
