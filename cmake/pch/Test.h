// Precompiled for the tests of QtCore code. QtTest stays out: its headers change with the
// QT_TESTCASE_BUILDDIR each test program defines, so one precompiled copy could not serve them all.
#pragma once

#include "Core.h"

#include <gtest/gtest.h>
