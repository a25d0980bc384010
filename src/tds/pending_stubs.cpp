// Temporary definitions of calls whose owners have not landed yet.
#include "tds.h"
