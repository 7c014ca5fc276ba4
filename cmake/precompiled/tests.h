// The test programs' precompiled header.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
