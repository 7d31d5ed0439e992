// Line-search rounds: up to four step sizes along one direction, evaluated
// on the device by the two candidate kernels with one parameter upload, one
// result download and one stream synchronisation per round.
//
// With CUDA graphs in force (bit 0 of the engine's enabled flags) the first
// round of an update is captured as a graph and every later round of the same
// update replays it; a capture that fails turns graphs off for the rest of
// the engine's life and the rounds run as ordinary launches.
#ifndef VLM_CUDA_ENGINE_LINE_SEARCH_ROUND_H
#define VLM_CUDA_ENGINE_LINE_SEARCH_ROUND_H

#include <cuda_runtime.h>

#include <cstdint>

#include "engine.h"

namespace vlm_cuda::engine {

// One round as a driver asks for it.
struct CandidateRoundRequest {
  uint32_t width;  // 1..4
  uint32_t mode;   // 0 evaluate current iterate, 1 Newton step, 2 proximal step
  double step[4];
  double threshold[4];
};

// Inputs that stay fixed for all rounds of one update.
template <class T>
struct CandidateRoundContext {
  const T* gradient;          // null for Newton
  const T* subgradient;       // null when absent
  double subgradient_weight;  // m
  int64_t n_penalized;        // 0 for Newton
};

// What a round reports for one candidate.
struct CandidateSummary {
  double objective;
  double step_norm;
  double coefficient_norm;
  double directional;
};

template <class T>
class LineSearchRound {
 public:
  explicit LineSearchRound(vlm_cuda_engine& engine);  // no CUDA call
  ~LineSearchRound();  // destroys graph exec, then graph; never throws
  LineSearchRound(const LineSearchRound&) = delete;
  LineSearchRound& operator=(const LineSearchRound&) = delete;

  T* candidate(int32_t c) const;                          // round_candidates + c*p
  T* candidate_residuals(int32_t c, int32_t rows) const;  // round_residuals + c*rows
  // Runs one round (graph capture/replay or plain enqueue), waits, and fills
  // the first request.width summaries.
  void run(int32_t rows, const T* weights, const CandidateRoundContext<T>& context,
           const CandidateRoundRequest& request, CandidateSummary summaries[4], T tau,
           double cumulative_weight);

 private:
  // Queues upload, both kernels and download on the engine stream.
  void enqueue(int32_t rows, const T* weights, const CandidateRoundContext<T>& context, T tau);
  // Captures enqueue() as a graph; false when anything about it failed.
  bool capture(int32_t rows, const T* weights, const CandidateRoundContext<T>& context, T tau);

  vlm_cuda_engine& engine_;
  bool graphs_enabled_;
  bool launched_once_;
  cudaGraph_t graph_;
  cudaGraphExec_t graph_exec_;
};

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_LINE_SEARCH_ROUND_H
