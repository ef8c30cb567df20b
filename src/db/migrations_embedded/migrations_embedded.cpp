// The file table itself is generated at build time (migrations_data.cpp).
#include "db/migrations_embedded/migrations_embedded.h"
