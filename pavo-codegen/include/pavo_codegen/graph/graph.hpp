#pragma once
// The compute graph module: identifiers, shapes, records, the graph builder,
// shape inference and repeat regions.

#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/graph_error.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/records.hpp"
#include "pavo_codegen/graph/region_builder.hpp"
#include "pavo_codegen/graph/shape_inference.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
