#pragma once

// One kind of the bulk import as the orchestration runs it; each family
// module builds its own from its row (step.hpp) and registers it as
// `bulk_import::Kind import_kind()`.

#include <memory>

#include "core/result.hpp"
#include "core/task.hpp"

namespace zorvan::user_server::v1::bulk_import {

struct Run;

// The writes one kind's judging decided on, kept for the write phase.
class Judged {
 public:
  virtual ~Judged() = default;
  // The writes in order; a failed one ends the import.
  virtual Task<Result<void>> write(Run& run) = 0;
};

struct Kind {
  // Every record of the kind through its family's Validate handler.
  Task<Result<void>> (*validate)(Run& run);
  // Every record looked up and judged; nothing is written.
  Task<Result<std::unique_ptr<Judged>>> (*judge)(Run& run);
};

}  // namespace zorvan::user_server::v1::bulk_import
