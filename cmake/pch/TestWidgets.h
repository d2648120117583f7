// Precompiled for the tests that run in a QApplication (see Test.h for why QtTest stays out).
#pragma once

#include "Widgets.h"

#include <gtest/gtest.h>
