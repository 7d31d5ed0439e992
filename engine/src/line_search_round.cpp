// One line-search round: upload the pinned parameter record, run the two
// candidate kernels, download the 24 result doubles into pinned memory and
// wait. With graphs in force the sequence is captured on the first round of
// an update and replayed on every later one; the replay reads the parameters
// that run() has just written into the pinned record.
#include "line_search_round.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"

namespace vlm_cuda::engine {
namespace {

constexpr uint64_t kGraphsFlag = 1;  // bit 0 of the tuning flags
constexpr size_t kRoundResultsBytes = 24 * sizeof(double);
constexpr int kResultsPerCandidate = 6;

}  // namespace

template <class T>
LineSearchRound<T>::LineSearchRound(vlm_cuda_engine& engine)
    : engine_(engine),
      graphs_enabled_((engine.enabled_flags & kGraphsFlag) != 0),
      launched_once_(false),
      graph_(nullptr),
      graph_exec_(nullptr) {}

void release_retired_graphs(vlm_cuda_engine& engine) noexcept {
  // A refusal is not reported: the handle stays kept, to be tried again.
  if (engine.retired_graph_exec != nullptr) {
    if (cudaGraphExecDestroy(engine.retired_graph_exec) == cudaSuccess) {
      engine.retired_graph_exec = nullptr;
    } else {
      (void)cudaGetLastError();
    }
  }
  if (engine.retired_graph != nullptr) {
    if (cudaGraphDestroy(engine.retired_graph) == cudaSuccess) {
      engine.retired_graph = nullptr;
    } else {
      (void)cudaGetLastError();
    }
  }
}

namespace {

// Keeps a handle the runtime would not destroy. Graphs are off from here
// on, so no second one of the same kind can follow while the slot is taken.
template <class Handle>
void keep_retired(vlm_cuda_engine& engine, Handle& slot, Handle handle) noexcept {
  (void)cudaGetLastError();
  engine.enabled_flags &= ~kGraphsFlag;
  if (slot == nullptr) slot = handle;
}

}  // namespace

void retire_graph_exec(vlm_cuda_engine& engine, cudaGraphExec_t exec) noexcept {
  release_retired_graphs(engine);
  if (exec != nullptr && cudaGraphExecDestroy(exec) != cudaSuccess) {
    keep_retired(engine, engine.retired_graph_exec, exec);
  }
}

void retire_graph(vlm_cuda_engine& engine, cudaGraph_t graph) noexcept {
  release_retired_graphs(engine);
  if (graph != nullptr && cudaGraphDestroy(graph) != cudaSuccess) {
    keep_retired(engine, engine.retired_graph, graph);
  }
}

template <class T>
LineSearchRound<T>::~LineSearchRound() {
  retire_graph_exec(engine_, graph_exec_);
  retire_graph(engine_, graph_);
}

template <class T>
T* LineSearchRound<T>::candidate(int32_t c) const {
  return typed<T>(engine_.round_candidates) + static_cast<int64_t>(c) * engine_.n_parameters;
}

template <class T>
T* LineSearchRound<T>::candidate_residuals(int32_t c, int32_t rows) const {
  return typed<T>(engine_.round_residuals) + static_cast<int64_t>(c) * rows;
}

template <class T>
void LineSearchRound<T>::enqueue(int32_t rows, const T* weights,
                                 const CandidateRoundContext<T>& context, T tau) {
  vlm_cuda_engine& engine = engine_;
  check_cuda(
      cudaMemcpyAsync(engine.round_parameters, engine.pinned_round_parameters,
                      sizeof(CandidateRoundParameters<T>), cudaMemcpyHostToDevice, engine.stream),
      "copy line-search round parameters");
  check_cuda(launch_candidate_round<T>(
                 static_cast<const CandidateRoundParameters<T>*>(engine.round_parameters),
                 typed<T>(engine.round_candidates), typed<T>(engine.round_residuals),
                 engine.round_term_partials, engine.round_loss_partials, engine.round_results,
                 engine.round_counter, typed<const T>(engine.trial_coefficients),
                 typed<const T>(engine.newton_direction), context.gradient,
                 typed<const T>(engine.coefficients), typed<const T>(engine.information),
                 context.subgradient, typed<const T>(engine.batch_design),
                 typed<const T>(engine.batch_target), weights, rows, engine.n_parameters,
                 context.n_penalized, loss_parameters(engine, tau), engine.stream),
             "launch line-search round");
  check_cuda(cudaMemcpyAsync(engine.pinned_round_results, engine.round_results, kRoundResultsBytes,
                             cudaMemcpyDeviceToHost, engine.stream),
             "read line-search round results");
}

template <class T>
bool LineSearchRound<T>::capture(int32_t rows, const T* weights,
                                 const CandidateRoundContext<T>& context, T tau) {
  cudaStream_t stream = engine_.stream;
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  try {
    enqueue(rows, weights, context, tau);
  } catch (...) {
    cudaGraph_t abandoned = nullptr;
    (void)cudaStreamEndCapture(stream, &abandoned);
    retire_graph(engine_, abandoned);
    (void)cudaGetLastError();
    return false;
  }
  if (cudaStreamEndCapture(stream, &graph_) != cudaSuccess) {
    retire_graph(engine_, graph_);
    graph_ = nullptr;
    (void)cudaGetLastError();
    return false;
  }
  if (graph_ == nullptr) {
    (void)cudaGetLastError();
    return false;
  }
  // A captured graph that fails to instantiate stays with the object and
  // is destroyed with it.
  if (cudaGraphInstantiate(&graph_exec_, graph_, 0) != cudaSuccess || graph_exec_ == nullptr) {
    graph_exec_ = nullptr;
    (void)cudaGetLastError();
    return false;
  }
  engine_.graph_captures += 1;
  return true;
}

template <class T>
void LineSearchRound<T>::run(int32_t rows, const T* weights,
                             const CandidateRoundContext<T>& context,
                             const CandidateRoundRequest& request, CandidateSummary summaries[4],
                             T tau, double cumulative_weight) {
  if (request.width < 1 || request.width > 4) {
    throw_failure(VLM_CUDA_INTERNAL_ERROR, "line-search round width is out of range");
  }

  // The whole record, entries beyond the width included: a replayed graph
  // uploads all of it.
  auto* parameters = static_cast<CandidateRoundParameters<T>*>(engine_.pinned_round_parameters);
  parameters->width = static_cast<int32_t>(request.width);
  parameters->mode = static_cast<int32_t>(request.mode);
  for (int k = 0; k < 4; ++k) {
    parameters->step[k] = static_cast<T>(request.step[k]);
    parameters->threshold[k] = static_cast<T>(request.threshold[k]);
  }

  if (graphs_enabled_) {
    if (graph_exec_ == nullptr && !capture(rows, weights, context, tau)) {
      // Graphs stay off for the rest of the engine's life.
      engine_.graph_fallbacks += 1;
      engine_.enabled_flags &= ~kGraphsFlag;
      graphs_enabled_ = false;
      enqueue(rows, weights, context, tau);
    } else {
      check_cuda(cudaGraphLaunch(graph_exec_, engine_.stream), "launch line-search round graph");
      if (launched_once_) {
        engine_.graph_replays += 1;
      } else {
        launched_once_ = true;
      }
    }
  } else {
    enqueue(rows, weights, context, tau);
  }

  check_cuda(cudaStreamSynchronize(engine_.stream), "wait for line-search round");

  const double* results = engine_.pinned_round_results;
  for (uint32_t c = 0; c < request.width; ++c) {
    const double* record = results + kResultsPerCandidate * c;
    double objective = (record[1] * 0.5 + record[0]) / cumulative_weight;
    if (context.subgradient != nullptr) objective -= context.subgradient_weight * record[5];
    summaries[c].objective = objective;
    summaries[c].step_norm = std::sqrt(record[2]);
    summaries[c].coefficient_norm = std::sqrt(record[3]);
    summaries[c].directional = record[4];
  }
}

template class LineSearchRound<float>;
template class LineSearchRound<double>;

}  // namespace vlm_cuda::engine
