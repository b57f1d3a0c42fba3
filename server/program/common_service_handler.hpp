// The host calls moved to the shared code; this name stays for the programs
// that still include it from here.
#pragma once
#include "common/handlers/common_service_handler.hpp"
