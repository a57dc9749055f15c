// pybind11's view of the core's holders. Every translation unit that passes nodes between C++
// and Python includes it, so that all of them convert nodes alike.
#pragma once

#include <pybind11/pybind11.h>

#include "core/node.hpp"

// Nodes are held by their own count of holders, so a raw pointer becomes a holder again.
PYBIND11_DECLARE_HOLDER_TYPE(T, vorel::Ref<T>, true)
