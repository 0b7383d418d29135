#pragma once
// The format scenarios draw from the fixtures shared by every mid scenario.

#include "mid/scenario_fixtures.hpp"
