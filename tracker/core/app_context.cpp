// (The context is a plain aggregate; this unit keeps the library non-empty.)
#include "core/app_context.h"
