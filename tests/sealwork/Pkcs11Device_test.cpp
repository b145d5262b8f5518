#include "crypto_test_support.h"
