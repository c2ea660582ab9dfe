// The precompiled headers of the tests and their support code: the
// program's, and GoogleTest.
#include "precompiled.h"

#include <gtest/gtest.h>
