#pragma once
// load_state and write_state for the writers that do both in one transaction.
// The snapshot of a large state is megabytes of text; written into a buffer
// grown from nothing it is copied a dozen times over and fresh pages are
// faulted in at every growth, which costs more than encoding it. The size of
// the snapshot just read is the size of the one about to be written, give or
// take the change, so the writer reserves that much once.

#include <cstddef>
#include <expected>
#include <string_view>

#include "zintu/store/store.h"

namespace zintu::store {

//! load_state, also setting `snapshot_bytes` to the size of the text decoded.
std::expected<domain::AppState, AppError> load_state(Store& store, std::size_t& snapshot_bytes);

//! write_state, encoding into a buffer reserved for a little over `expected_bytes`.
std::expected<void, AppError> write_state(Connection& conn, const domain::AppState& state, std::string_view kind,
                                          std::string_view body, std::size_t expected_bytes);

}  // namespace zintu::store
