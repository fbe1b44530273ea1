// XHTTP options and the separate download side.
#include "xrayconv/convert/outbound.h"
