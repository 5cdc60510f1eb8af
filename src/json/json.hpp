// The whole JSON module: generic and buffered values, the reader and the compact writer.
#pragma once

#include "json/buffered.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
