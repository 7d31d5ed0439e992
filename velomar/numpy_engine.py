"""A plain NumPy implementation of the renewable Huber (or smoothed quantile) update.

`NumpyEngine` follows the same mathematics as the native CUDA engine, one
readable function per piece, and keeps the same state (coefficients, a
row-major information matrix and four counters).  It serves two purposes: the
independent oracle the native engine's numbers are tested against, and a CPU
backend for machines without a CUDA device.

Numbers are kept in the engine's element type T wherever the device works in T
(residuals, scores, curvatures, candidates, gradient, Hessian, Gram matrices),
while the per-update scalars and the candidate reductions are taken in float64.
Reduction orders are NumPy's, so results agree with the device to rounding,
not bit for bit.

The renewable objective minimised by one update is

    F(beta) = [sum_i w_i l_tau(y_i - x_i' beta)
               + 1/2 (beta - beta_hat)' J (beta - beta_hat)] / W
              - m v'(beta - beta_hat) + lambda * sum_{j < n_pen} |beta_j|

where the last two terms belong to the "l1" penalty only; F_s denotes F
without the lambda term.

With the smoothed quantile loss (`loss="quantile"`), l is the check loss
rho_q(r) = r (q - 1{r < 0}) convolved with a Gaussian kernel of bandwidth h
(the update's `tau`), its score psi(r) = q - Phi(-r/h) takes the place of
clamp(r, -tau, tau) and its curvature phi(r/h)/h the place of the smoothed
Huber curvature; everything else in an update is the same.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np

__all__ = ["NumpyEngine", "quantile_loss", "quantile_score", "quantile_curvature"]

INT64_MAX = 2**63 - 1
INT32_MAX = 2**31 - 1

# Newton steps are 2^-k for k = 0 .. NEWTON_STEP_COUNT - 1.
NEWTON_STEP_COUNT = 27
# The proximal search tries the inverse steps L, 2L, ..., 2^39 L per iteration.
PROXIMAL_CANDIDATE_COUNT = 40
# Absolute slack of the proximal acceptance bound.
PROXIMAL_SLACK = 1e-12
# Floor of the inverse step carried over to the next proximal iteration.
PROXIMAL_L_FLOOR = 1e-8
# Candidates evaluated together in one line-search round.
ROUND_WIDTH = 4

_DTYPES = {"float32": np.float32, "float64": np.float64}
LOSSES = ("huber", "quantile")
L1_HUBER_ONLY = "the L1 penalty is available for the Huber loss only"


# ---------------------------------------------------------------------------
# Per-update scalars


@dataclass(frozen=True)
class UpdateScalars:
    """Scalars fixed for one update, all computed in float64."""

    cumulative_weight: float  # W
    bandwidth: float  # h
    lambda_value: float  # lambda
    n_penalized: int  # n_pen
    subgradient: Optional[np.ndarray]  # v (engine dtype), None when absent
    subgradient_weight: float  # m


def cumulative_weight(weight_sum: float, batch_weight: float) -> float:
    """W: the batch weights absorbed so far plus this batch's."""
    W = weight_sum + batch_weight
    if not (math.isfinite(W) and W > 0.0):
        raise ValueError("cumulative sample weight must be finite and positive")
    return W


def feature_log(n_features_in: int) -> float:
    """ln(max(n_features_in, 2)), the dimension factor of h and lambda."""
    return math.log(max(n_features_in, 2))


def bandwidth(tau: float, bandwidth_scale: float, W: float, n_features_in: int) -> float:
    """h = min(tau, bandwidth_scale / (ln(max(n_features_in, 2)) sqrt(W)))."""
    q = bandwidth_scale / (feature_log(n_features_in) * math.sqrt(W))
    return tau if tau < q else q


def lambda_value(penalty: str, lambda_scale: float, tau: float, W: float, n_features_in: int) -> float:
    """The L1 weight sqrt(ln(max(n_features_in, 2)) / W) (lambda_scale tau); 0 without penalty."""
    if penalty != "l1":
        return 0.0
    return math.sqrt(feature_log(n_features_in) / W) * (lambda_scale * tau)


def penalized_count(n_parameters: int, n_features_in: int) -> int:
    """Coefficients under the L1 penalty: all but the intercept, when there is one."""
    return n_parameters - 1 if n_parameters == n_features_in + 1 else n_parameters


def penalty_sign(coefficients: np.ndarray, n_penalized: int) -> np.ndarray:
    """v_j = sign(beta_hat_j) for j < n_pen and 0 beyond; zeros and NaN give 0."""
    v = np.zeros_like(coefficients)
    head = coefficients[:n_penalized]
    v[:n_penalized] = np.where(head > 0, 1, np.where(head < 0, -1, 0))
    return v


def update_scalars(
    *,
    penalty: str,
    tau: float,
    bandwidth_scale: float,
    lambda_scale: float,
    batch_weight: float,
    n_features_in: int,
    n_parameters: int,
    weight_sum: float,
    previous_lambda: float,
    n_samples_seen: int,
    coefficients: np.ndarray,
) -> UpdateScalars:
    """W, h, lambda, n_pen, v and m, in this order, from the state before the update."""
    W = cumulative_weight(weight_sum, batch_weight)
    h = bandwidth(tau, bandwidth_scale, W, n_features_in)
    lam = lambda_value(penalty, lambda_scale, tau, W, n_features_in)
    n_pen = penalized_count(n_parameters, n_features_in)
    v = None
    m = 0.0
    if penalty == "l1" and n_samples_seen >= 1:
        v = penalty_sign(coefficients, n_pen)
        m = (weight_sum / W) * previous_lambda
    return UpdateScalars(W, h, lam, n_pen, v, m)


# ---------------------------------------------------------------------------
# Huber loss, score and smoothed curvature (elementwise, in the engine dtype)


def huber_loss(r: np.ndarray, tau) -> np.ndarray:
    """l_tau(r) = r (r/2) for |r| <= tau, tau |r| - tau (tau/2) beyond (and for NaN)."""
    half = r.dtype.type(0.5)
    a = np.abs(r)
    with np.errstate(invalid="ignore", over="ignore"):
        return np.where(a <= tau, r * (half * r), tau * a - tau * (half * tau))


def huber_score(r: np.ndarray, tau) -> np.ndarray:
    """psi(r) = clamp(r, -tau, tau); NaN passes through."""
    return np.where(r < -tau, -tau, np.where(r > tau, tau, r)).astype(r.dtype, copy=False)


def smoothed_curvature(r: np.ndarray, tau, h) -> np.ndarray:
    """Derivative of psi smoothed with a uniform kernel of half-width b = min(h, tau).

    A trapezoid: 0 outside [-tau - b, tau + b], rising to 1 at -tau + b, flat
    up to tau - b, falling to 0 at tau + b.  The tests are made in this order,
    so a NaN residual ends in the last branch and gives NaN.
    """
    T = r.dtype.type
    b = h if h < tau else tau
    two_b = b + b
    half = T(0.5)
    with np.errstate(invalid="ignore", over="ignore"):
        rising = (tau + r) / two_b + half
        falling = half - (r - tau) / two_b
        return np.select(
            [(r < -tau - b) | (r > tau + b), r <= b - tau, r < tau - b],
            [T(0), rising, T(1)],
            default=falling,
        ).astype(r.dtype, copy=False)


# ---------------------------------------------------------------------------
# Smoothed quantile loss, score and curvature (elementwise, in the engine dtype)
#
# The check loss rho_q(r) = r (q - 1{r<0}) convolved with the Gaussian kernel
# of bandwidth h.  With z = r/h, phi and Phi the standard normal density and
# distribution function and Phi(-z) = erfc(z / sqrt 2) / 2, the convolution
# is smooth and its curvature never vanishes, so Newton steps and the renewed
# information behave as for the Huber loss.

_INV_SQRT2 = 0.7071067811865476  # 1 / sqrt(2)
_INV_SQRT2PI = 0.3989422804014327  # 1 / sqrt(2 pi)


def _upper_tail(z: np.ndarray) -> np.ndarray:
    """Phi(-z) = erfc(z / sqrt 2) / 2, in the dtype of z."""
    from scipy.special import erfc  # imported here so that `import velomar` stays light

    T = z.dtype.type
    return (T(0.5) * erfc(z * T(_INV_SQRT2))).astype(z.dtype, copy=False)


def _density(z: np.ndarray) -> np.ndarray:
    """phi(z), in the dtype of z."""
    T = z.dtype.type
    with np.errstate(over="ignore", under="ignore"):
        return (T(_INV_SQRT2PI) * np.exp(T(-0.5) * (z * z))).astype(z.dtype, copy=False)


def quantile_loss(r: np.ndarray, q, h) -> np.ndarray:
    """l(r) = r (q - Phi(-r/h)) + h phi(r/h), the smoothed check loss at level q."""
    r = np.asarray(r)
    T = r.dtype.type
    h = T(h)
    with np.errstate(invalid="ignore", over="ignore"):
        z = r / h
        return (r * (T(q) - _upper_tail(z)) + h * _density(z)).astype(r.dtype, copy=False)


def quantile_score(r: np.ndarray, q, h) -> np.ndarray:
    """psi(r) = q - Phi(-r/h), in (q - 1, q); NaN passes through."""
    r = np.asarray(r)
    T = r.dtype.type
    with np.errstate(invalid="ignore", over="ignore"):
        return (T(q) - _upper_tail(r / T(h))).astype(r.dtype, copy=False)


def quantile_curvature(r: np.ndarray, h) -> np.ndarray:
    """psi'(r) = phi(r/h) / h, the Gaussian kernel at r."""
    r = np.asarray(r)
    T = r.dtype.type
    h = T(h)
    with np.errstate(invalid="ignore", over="ignore"):
        return (_density(r / h) / h).astype(r.dtype, copy=False)


def check_loss(r: np.ndarray, q: float) -> np.ndarray:
    """rho_q(r) = r (q - 1{r < 0}) in float64, the unsmoothed check loss."""
    r = np.asarray(r, dtype=np.float64)
    return np.where(r < 0, r * (q - 1.0), r * q)


def soft_threshold(z: np.ndarray, threshold, n_penalized: int) -> np.ndarray:
    """sign(z) max(|z| - t, 0) for indices below n_pen; the rest is left as it is."""
    out = z.copy()
    head = z[:n_penalized]
    sign = np.where(head > 0, 1, np.where(head < 0, -1, 0)).astype(z.dtype)
    out[:n_penalized] = sign * np.maximum(np.abs(head) - threshold, z.dtype.type(0))
    return out


# ---------------------------------------------------------------------------
# The problem of one update and its candidate evaluation


@dataclass
class Problem:
    """Everything one update's iterations read; arrays in the engine dtype."""

    X: np.ndarray  # n x p design, intercept column last when present
    y: np.ndarray
    w: Optional[np.ndarray]  # sample weights, None for an unweighted batch
    beta_hat: np.ndarray  # committed coefficients
    J: np.ndarray  # committed information (p x p)
    W: float
    tau: np.floating  # tau in T
    h: np.floating  # bandwidth in T
    scalars: UpdateScalars
    # The loss: "huber", or "quantile" at level `quantile` with bandwidth tau.
    loss: str = "huber"
    quantile: Optional[float] = None  # q for the quantile loss

    @property
    def dtype(self):
        return self.X.dtype

    def loss_values(self, r: np.ndarray) -> np.ndarray:
        """The loss of each residual, in T."""
        if self.loss == "quantile":
            return quantile_loss(r, self.quantile, self.tau)
        return huber_loss(r, self.tau)

    def score(self, r: np.ndarray) -> np.ndarray:
        """psi of each residual, in T."""
        if self.loss == "quantile":
            return quantile_score(r, self.quantile, self.tau)
        return huber_score(r, self.tau)

    def curvature(self, r: np.ndarray) -> np.ndarray:
        """The curvature the Hessian and the information use, in T."""
        if self.loss == "quantile":
            return quantile_curvature(r, self.tau)
        return smoothed_curvature(r, self.tau, self.h)

    def weighted(self, values: np.ndarray) -> np.ndarray:
        return values if self.w is None else self.w * values


@dataclass
class Candidate:
    """One evaluated point: the six reductions turned into what the searches use."""

    coefficients: np.ndarray
    residual: np.ndarray  # y - X beta_c, in T
    objective: float  # F_s(beta_c)
    step_norm: float  # ||beta_c - beta||
    coefficient_norm: float  # ||beta_c||
    directional: float  # (beta_c - beta)' g, 0 without gradient


def objective_from_results(loss: float, quad: float, linear: float, W: float, m: float, has_subgradient: bool) -> float:
    """F_s = (quad/2 + loss) / W - m linear, the linear term only with a subgradient."""
    value = (0.5 * quad + loss) / W
    if has_subgradient:
        value = value - m * linear
    return value


def _sum64(values: np.ndarray) -> float:
    return float(np.sum(values, dtype=np.float64))


def _dot64(a: np.ndarray, b: np.ndarray) -> float:
    """Products and sum in float64 of two vectors held in T."""
    return float(np.dot(a.astype(np.float64), b.astype(np.float64)))


def evaluate_candidates(problem: Problem, beta: np.ndarray, candidates: list, gradient: Optional[np.ndarray] = None) -> list:
    """Evaluate candidate coefficient vectors around the iterate beta.

    Per candidate the six results are: the weighted loss of the batch,
    delta' J delta with delta = beta_c - beta_hat, the squared step, the
    squared norm, the step's inner product with the gradient and delta' v.
    Rows and products stay in T; each sum is taken in float64.
    """
    v = problem.scalars.subgradient
    out = []
    for beta_c in candidates:
        # Each candidate on its own, so that a point's objective does not
        # depend on the candidates it is evaluated with.
        residual = problem.y - problem.X @ beta_c
        delta = beta_c - problem.beta_hat
        step = beta_c - beta
        j_delta = problem.J @ delta
        loss = _sum64(np.abs(problem.weighted(problem.loss_values(residual))))
        quad = _dot64(j_delta, delta)
        step2 = _dot64(step, step)
        norm2 = _dot64(beta_c, beta_c)
        directional = 0.0 if gradient is None else _dot64(step, gradient)
        linear = 0.0 if v is None else _dot64(delta, v)
        objective = objective_from_results(loss, quad, linear, problem.W, problem.scalars.subgradient_weight, v is not None)
        out.append(
            Candidate(
                coefficients=beta_c,
                residual=residual,
                objective=objective,
                step_norm=math.sqrt(step2),
                coefficient_norm=math.sqrt(norm2),
                directional=directional,
            )
        )
    return out


def has_converged(candidate: Candidate, tolerance: float) -> bool:
    """||beta_new - beta_old|| <= tol (1 + ||beta_new||)."""
    return (1.0 + candidate.coefficient_norm) * tolerance >= candidate.step_norm


# ---------------------------------------------------------------------------
# Gradient, Hessian and information


def weighted_gram(problem: Problem, residual: np.ndarray) -> np.ndarray:
    """G = X' diag(w kappa(r)) X, in T, made exactly symmetric from its lower triangle."""
    factor = problem.weighted(problem.curvature(residual))
    G = problem.X.T @ (problem.X * factor[:, None])
    return np.tril(G) + np.tril(G, -1).T


def smooth_gradient(problem: Problem, beta: np.ndarray, residual: np.ndarray) -> np.ndarray:
    """g = (J (beta - beta_hat) - X' (w psi(r))) / W, less m v under the L1 penalty."""
    T = problem.dtype.type
    W = problem.W
    score = problem.weighted(problem.score(residual))
    g = T(-1.0 / W) * (problem.X.T @ score) + T(1.0 / W) * (problem.J @ (beta - problem.beta_hat))
    v = problem.scalars.subgradient
    if v is not None:
        g = g + T(-problem.scalars.subgradient_weight) * v
    return g.astype(problem.dtype, copy=False)


def newton_hessian(problem: Problem, residual: np.ndarray, ridge: float) -> np.ndarray:
    """H = (G + J) / W + ridge I: the Huber second derivative replaced by kappa."""
    T = problem.dtype.type
    H = T(1.0 / problem.W) * (weighted_gram(problem, residual) + problem.J)
    H[np.diag_indices_from(H)] += T(ridge)
    return H


def next_information(problem: Problem, residual: np.ndarray) -> np.ndarray:
    """J + X' diag(w kappa(r_final)) X, unscaled and without ridge."""
    return problem.J + weighted_gram(problem, residual)


# ---------------------------------------------------------------------------
# Newton direction


def minimum_norm_direction(H: np.ndarray, g: np.ndarray) -> np.ndarray:
    """d = V S+ U' g, dropping singular values at or below p eps(T) sigma_max."""
    T = H.dtype.type
    try:
        U, S, Vt = np.linalg.svd(H)
    except np.linalg.LinAlgError:
        raise RuntimeError("minimum-norm SVD fallback did not converge") from None
    sigma_max = S[0]
    for s in S[1:]:
        if s > sigma_max:
            sigma_max = s
    if not np.isfinite(sigma_max):
        raise RuntimeError("SVD fallback produced non-finite singular values")
    cutoff = (T(H.shape[0]) * T(np.finfo(H.dtype).eps)) * sigma_max
    projected = U.T @ g
    keep = S > cutoff
    scaled = np.where(keep, projected / np.where(keep, S, T(1)), T(0)).astype(H.dtype)
    return (Vt.T @ scaled).astype(H.dtype, copy=False)


def newton_direction(H: np.ndarray, g: np.ndarray, try_cholesky: bool) -> tuple:
    """Solve H d = g: Cholesky when allowed and H is positive definite, else LU,
    and the minimum-norm SVD solve when LU meets an exactly singular H.

    Returns (d, used_svd).
    """
    if try_cholesky:
        try:
            L = np.linalg.cholesky(H)
        except np.linalg.LinAlgError:
            pass  # not positive definite: LU below
        else:
            # Forward then backward substitution with the factor L L' = H.
            return np.linalg.solve(L.T, np.linalg.solve(L, g)), False
    try:
        return np.linalg.solve(H, g), False
    except np.linalg.LinAlgError:
        return minimum_norm_direction(H, g), True


# ---------------------------------------------------------------------------
# Iterations


@dataclass
class IterationResult:
    iterations: int = 0
    converged: bool = False
    objective: float = 0.0
    used_regularized_fallback: bool = False
    coefficients: Optional[np.ndarray] = None
    # Residual y - X beta of the final iterate, None when the last search
    # accepted nothing (the final stage then recomputes it).
    final_residual: Optional[np.ndarray] = None
    # Residual y - X beta_hat at the estimate the update started from.
    initial_residual: Optional[np.ndarray] = None


def commit_candidate(result: IterationResult, cand: Candidate, it: int, tolerance: float) -> bool:
    """Makes an accepted candidate the iterate of iteration `it`; True when it has converged."""
    result.coefficients = cand.coefficients
    result.final_residual = cand.residual
    result.iterations = it
    result.objective = cand.objective
    result.converged = has_converged(cand, tolerance)
    return result.converged


def newton_round_widths(full_step_first: bool) -> list:
    """Round widths covering the 27 Newton steps: 1, 4, ..., 2 or 4, ..., 3."""
    widths = []
    tried = 0
    while tried < NEWTON_STEP_COUNT:
        width = 1 if (tried == 0 and full_step_first) else ROUND_WIDTH
        width = min(width, NEWTON_STEP_COUNT - tried)
        widths.append(width)
        tried += width
    return widths


def newton_step_within_tolerance(beta: np.ndarray, d: np.ndarray, tolerance: float) -> bool:
    """||d|| <= tol (1 + ||beta||): the convergence test applied to the full Newton step from beta."""
    return (1.0 + math.sqrt(_dot64(beta, beta))) * tolerance >= math.sqrt(_dot64(d, d))


def newton_iterations(problem: Problem, *, max_iter: int, tolerance: float, ridge: float,
                      information_symmetric: bool, full_step_first: bool) -> IterationResult:
    """Damped Newton on F_s: the largest step 2^-k that does not increase F_s.

    A search that finds no such step ends the update; it has converged when
    the full step is within the tolerance (F_s cannot resolve a change that
    small), and failed otherwise.
    """
    T = problem.dtype.type
    beta = problem.beta_hat.copy()
    start = evaluate_candidates(problem, beta, [beta])[0]
    result = IterationResult(objective=start.objective, coefficients=beta, initial_residual=start.residual)
    f_cur, r_cur = start.objective, start.residual
    for it in range(1, max_iter + 1):
        g = smooth_gradient(problem, beta, r_cur)
        H = newton_hessian(problem, r_cur, ridge)
        d, used_svd = newton_direction(H, g, ridge > 0 and information_symmetric)
        result.used_regularized_fallback |= used_svd
        accepted = None
        tried = 0
        for width in newton_round_widths(full_step_first):
            steps = [T(math.ldexp(1.0, -(tried + k))) for k in range(width)]
            candidates = [(beta - t * d).astype(problem.dtype, copy=False) for t in steps]
            for c, cand in enumerate(evaluate_candidates(problem, beta, candidates)):
                if f_cur >= cand.objective:  # False for NaN
                    accepted = (tried + c, cand)
                    break
            if accepted is not None:
                break
            tried += width
        if accepted is None:
            # No step lowers F_s.  When even the full step is within the tolerance, the iterate is the
            # minimizer to that tolerance and F_s cannot tell the candidates apart: its change (about
            # |d|^2) lies below the rounding of F_s itself.  Otherwise the search has truly failed.
            result.iterations = it
            result.converged = newton_step_within_tolerance(beta, d, tolerance)
            result.final_residual = None
            return result
        k, cand = accepted
        if commit_candidate(result, cand, it, tolerance):
            return result
        beta, r_cur, f_cur = cand.coefficients, cand.residual, cand.objective
        full_step_first = k == 0
    result.iterations = max_iter
    result.converged = False
    return result


def proximal_round_inverse_steps(L: float, tried: int) -> tuple:
    """Inverse steps of one proximal round and the L that the next round starts from.

    The first round of a search tries L and 2L; later rounds up to four
    doublings, 40 candidates per search in all.
    """
    width = 2 if tried == 0 else min(ROUND_WIDTH, PROXIMAL_CANDIDATE_COUNT - tried)
    inverse_steps = []
    value = L
    for _ in range(width):
        inverse_steps.append(value)
        value = value * 2.0
    next_L = 4.0 * L if tried == 0 else value
    return inverse_steps, next_L


def proximal_bound_holds(cand: Candidate, L_c: float, f_cur: float) -> bool:
    """F_c <= (s (L_c/2)) s + (d + F_cur) + 1e-12, evaluated in exactly this order."""
    s = cand.step_norm
    bound = (s * (0.5 * L_c)) * s + (cand.directional + f_cur) + PROXIMAL_SLACK
    return cand.objective <= bound  # False when either side is NaN


def proximal_iterations(problem: Problem, *, max_iter: int, tolerance: float) -> IterationResult:
    """Proximal gradient on F_s + lambda ||beta_pen||_1 with backtracking over L."""
    T = problem.dtype.type
    lam = problem.scalars.lambda_value
    n_pen = problem.scalars.n_penalized
    beta = problem.beta_hat.copy()
    start = evaluate_candidates(problem, beta, [beta])[0]
    result = IterationResult(objective=start.objective, coefficients=beta, initial_residual=start.residual)
    f_cur, r_cur = start.objective, start.residual
    L = 1.0
    for it in range(1, max_iter + 1):
        g = smooth_gradient(problem, beta, r_cur)
        accepted = None
        tried = 0
        while accepted is None:
            inverse_steps, L = proximal_round_inverse_steps(L, tried)
            candidates = [soft_threshold(beta - T(1.0 / L_c) * g, T(lam / L_c), n_pen) for L_c in inverse_steps]
            for L_c, cand in zip(inverse_steps, evaluate_candidates(problem, beta, candidates, gradient=g)):
                if proximal_bound_holds(cand, L_c, f_cur):
                    accepted = (L_c, cand)
                    break
            if accepted is None:
                tried += len(inverse_steps)
                if tried >= PROXIMAL_CANDIDATE_COUNT:
                    result.iterations = it
                    result.final_residual = None
                    return result
        L_c, cand = accepted
        if commit_candidate(result, cand, it, tolerance):
            return result
        beta, r_cur, f_cur = cand.coefficients, cand.residual, cand.objective
        L = max(PROXIMAL_L_FLOOR, 0.5 * L_c)
    result.iterations = max_iter
    return result


# ---------------------------------------------------------------------------
# What inference needs from an update, and standardized input


def score_sums(X: np.ndarray, residual: np.ndarray, w: Optional[np.ndarray], tau, *, meat: bool,
               quantile=None) -> dict:
    """The batch's score sums at the residuals of the committed estimate.

    rows with w > 0, sum w, sum w psi^2 and sum w psi', in float64 from the
    residuals in T; with `meat`, K = X' diag((w psi)^2) X formed in T (the
    engine's convention).  For the Huber loss (`quantile` None) psi =
    clamp(r, -tau, tau) and psi' = 1 for |r| <= tau; for the quantile loss at
    level `quantile` with bandwidth tau, psi and psi' are its score and
    curvature, formed in T as in an update.
    """
    weights = np.ones(residual.shape, dtype=np.float64) if w is None else w.astype(np.float64)
    if quantile is None:
        a = np.abs(residual.astype(np.float64))
        threshold = float(tau)
        inside = a <= threshold
        psi = np.minimum(a, threshold)
        psi_deriv = float(np.sum(weights, where=inside))
    else:
        psi = quantile_score(residual, quantile, tau).astype(np.float64)
        psi_deriv = float(weights @ quantile_curvature(residual, tau).astype(np.float64))
    out = {
        "rows": int(np.count_nonzero(weights > 0)),
        "weight": float(np.sum(weights)),
        "psi_sq": float((weights * psi) @ psi),
        "psi_deriv": psi_deriv,
    }
    if meat:
        root = huber_score(residual, tau) if quantile is None else quantile_score(residual, quantile, tau)
        if w is not None:
            root = w * root
        factor = (root * root).astype(X.dtype, copy=False)
        out["meat"] = X.T @ (X * factor[:, None])
    return out


def batch_residual_summary(problem: Problem, initial_residual: np.ndarray, final_residual: np.ndarray) -> dict:
    """The batch's residual summary around an update, as the native engine forms it.

    At the estimate the update started from (residuals `initial_residual`):
    "previous_score" X' (w psi(r)) in T and "previous_abs_error" in float64,
    sum w |r| for the Huber loss and sum w rho_q(r), the batch's check loss,
    for the quantile loss; at the new estimate: "final_abs_median", the
    median |r| over the rows with w > 0 (NaN when there is none).
    """
    X, w = problem.X, problem.w
    weighted = problem.weighted(problem.score(initial_residual))
    if problem.loss == "quantile":
        magnitude = check_loss(initial_residual, float(problem.quantile))
    else:
        magnitude = np.abs(initial_residual.astype(np.float64))
    weights = np.ones_like(magnitude) if w is None else w.astype(np.float64)
    final = np.abs(final_residual if w is None else final_residual[w > 0]).astype(np.float64)
    return {
        "previous_score": (X.T @ weighted.astype(X.dtype, copy=False)).astype(X.dtype, copy=False),
        "previous_abs_error": float(weights @ magnitude),
        "final_abs_median": float(np.median(final)) if final.size else math.nan,
    }


def standardized(x_design, y, units, n_features_in: int, dtype) -> tuple:
    """(X, y) brought into `units` = (x_center, x_scale, y_center, y_unit), rounded once to `dtype`."""
    x_center, x_scale, y_center, y_unit = units
    X = np.asarray(x_design, dtype=np.float64)
    center = np.asarray(x_center, dtype=np.float64).reshape(-1)
    scale = np.asarray(x_scale, dtype=np.float64).reshape(-1)
    if center.shape != (n_features_in,) or scale.shape != (n_features_in,):
        raise ValueError("units x_center and x_scale must hold n_features_in values")
    if not (np.all(np.isfinite(center)) and np.all(np.isfinite(scale)) and np.all(scale > 0)):
        raise ValueError("standardization needs finite centres and finite positive scales")
    y_center, y_unit = float(y_center), float(y_unit)
    if not (math.isfinite(y_center) and math.isfinite(y_unit) and y_unit > 0):
        raise ValueError("standardization needs a finite target centre and a finite positive unit")
    X = X.copy()
    if X.ndim == 2 and X.shape[1] >= n_features_in:
        X[:, :n_features_in] = (X[:, :n_features_in] - center) / scale
    target = (np.asarray(y, dtype=np.float64) - y_center) / y_unit
    return X.astype(dtype), target.astype(dtype)


# ---------------------------------------------------------------------------
# The engine


def _parse_dtype(dtype):
    if isinstance(dtype, str):
        if dtype not in _DTYPES:
            raise ValueError("dtype must be either 'float32' or 'float64'")
        return np.dtype(_DTYPES[dtype])
    parsed = np.dtype(dtype)
    if parsed not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise ValueError("dtype must be either 'float32' or 'float64'")
    return parsed


def _parse_loss(loss, quantile):
    """(loss, q) from the creation arguments; q is None for the Huber loss."""
    if not isinstance(loss, str) or loss not in LOSSES:
        raise ValueError("loss must be either 'huber' or 'quantile'")
    if loss == "huber":
        return loss, None
    try:
        q = float(quantile)
    except (TypeError, ValueError):
        raise ValueError("quantile must be a number strictly between 0 and 1") from None
    if not (math.isfinite(q) and 0.0 < q < 1.0):
        raise ValueError("quantile must be a number strictly between 0 and 1")
    return loss, q


class NumpyEngine:
    """Renewable Huber (or smoothed quantile) regression state updated batch by batch on the CPU.

    The surface mirrors the native engine: `update`, `predict`, `state` and
    `restore` take the same arguments and return the same dicts.  The loss is
    chosen at creation: "huber", or "quantile" at level `quantile` (the
    update's `tau` is then the bandwidth h of the smoothed check loss).
    """

    def __init__(self, dtype, n_parameters: int, loss: str = "huber", quantile: float = 0.5):
        self._dtype = _parse_dtype(dtype)
        self._loss, self._quantile = _parse_loss(loss, quantile)
        n_parameters = int(n_parameters)
        if n_parameters < 1:
            raise ValueError("n_parameters must be positive")
        self._p = n_parameters
        self._coefficients = np.zeros(n_parameters, dtype=self._dtype)
        self._information = np.zeros((n_parameters, n_parameters), dtype=self._dtype)
        self._n_samples_seen = 0
        self._batch_count = 0
        self._previous_lambda = 0.0
        self._weight_sum = 0.0
        # Cholesky is tried only on an information matrix known to be exactly
        # symmetric: true for a new engine, decided again by `restore`.
        self._information_symmetric = True

    @property
    def dtype(self) -> str:
        return self._dtype.name

    @property
    def n_parameters(self) -> int:
        return self._p

    @property
    def loss(self) -> str:
        """"huber" or "quantile"."""
        return self._loss

    @property
    def quantile(self) -> Optional[float]:
        """The quantile level q of the quantile loss; None for the Huber loss."""
        return self._quantile

    # -- input handling -----------------------------------------------------

    def _check_features(self, n_features_in: int, fit_intercept: bool) -> None:
        if n_features_in <= 0:
            raise ValueError("n_features_in must be greater than zero")
        if n_features_in + (1 if fit_intercept else 0) != self._p:
            raise ValueError("n_parameters must equal n_features_in plus the intercept column")

    def _as_array(self, value, name: str, ndim: int) -> np.ndarray:
        array = np.asarray(value)
        if array.ndim != ndim:
            raise ValueError(f"{name} must have {ndim} dimension{'s' if ndim > 1 else ''}")
        return np.ascontiguousarray(array, dtype=self._dtype)

    def _expanded_design(self, X: np.ndarray) -> np.ndarray:
        """The design with p columns: a column of ones appended to raw features."""
        if X.shape[1] == self._p:
            return X
        ones = np.ones((X.shape[0], 1), dtype=self._dtype)
        return np.hstack([X, ones])

    # -- update ---------------------------------------------------------------

    def update(self, x_design, y, sample_weight, batch_weight, n_features_in, fit_intercept, tau,
               bandwidth_scale, max_iter, tol, ridge, penalty, lambda_scale, units=None,
               scores=None, residual_summary=False) -> dict:
        """Absorb one batch and return the new state with this update's diagnostics.

        The arguments are the native engine's: `x_design` holds either the
        `n_features_in` raw features (a column of ones is appended for the
        intercept) or all `n_parameters` columns; `batch_weight` is the
        batch's share of the cumulative weight W; `penalty` is "none" or "l1".
        Array-likes are converted to the engine dtype; nothing given is
        modified.  The dict holds the state (as `state()` returns it),
        "state_is_detached", and "iterations", "converged",
        "used_regularized_fallback", "objective", "lambda_value" and
        "bandwidth" of this update.

        `units=(x_center, x_scale, y_center, y_unit)` standardizes the batch
        first, as the native engine does on the device: (x - center) / scale
        per feature column and (y - y_center) / y_unit, in float64, rounded
        once to the engine dtype.  `scores="sums"` (or "meat", which adds
        K) adds "scores": the batch's score sums at the new estimate
        (`score_sums`); `residual_summary=True` adds "residual_summary"
        (`batch_residual_summary`).
        """
        if scores not in (None, "sums", "meat"):
            raise ValueError("scores must be None, 'sums' or 'meat'")
        if penalty not in ("none", "l1"):
            raise ValueError("penalty must be either 'none' or 'l1'")
        if penalty == "l1" and self._loss != "huber":
            raise ValueError(L1_HUBER_ONLY)
        batch_weight = float(batch_weight)
        n_features_in = int(n_features_in)
        tau, bandwidth_scale = float(tau), float(bandwidth_scale)
        max_iter, tol = int(max_iter), float(tol)
        ridge, lambda_scale = float(ridge), float(lambda_scale)

        if units is not None:
            x_design, y = standardized(x_design, y, units, n_features_in, self._dtype)
        X = self._as_array(x_design, "X_design", 2)
        y = self._as_array(y, "y", 1)
        w = None if sample_weight is None else self._as_array(sample_weight, "sample_weight", 1)

        self._check_features(n_features_in, bool(fit_intercept))
        if not 1 <= max_iter <= INT32_MAX:
            raise ValueError("max_iter must be in the range 1 to 2147483647")
        for name, value in (("tau", tau), ("bandwidth_scale", bandwidth_scale), ("tolerance", tol)):
            if not (math.isfinite(value) and value > 0):
                raise ValueError(f"{name} must be finite and positive")
        for name, value in (("ridge", ridge), ("lambda_scale", lambda_scale)):
            if not (math.isfinite(value) and value >= 0):
                raise ValueError(f"{name} must be finite and non-negative")
        n = X.shape[0]
        if n == 0 or X.shape[1] not in (self._p, n_features_in):
            raise ValueError("X must have at least one row and either n_features_in or n_parameters columns")
        if y.shape[0] != n:
            raise ValueError("X_design and y must have the same number of rows")
        if w is not None and w.shape[0] != n:
            raise ValueError("sample_weight and X_design must have the same number of rows")
        if not (math.isfinite(batch_weight) and batch_weight > 0):
            raise ValueError("batch_weight must be finite and greater than zero")
        if self._n_samples_seen > INT64_MAX - n or self._batch_count == INT64_MAX:
            raise ValueError("state counters would overflow")

        scalars = update_scalars(
            penalty=penalty, tau=tau, bandwidth_scale=bandwidth_scale, lambda_scale=lambda_scale,
            batch_weight=batch_weight, n_features_in=n_features_in, n_parameters=self._p,
            weight_sum=self._weight_sum, previous_lambda=self._previous_lambda,
            n_samples_seen=self._n_samples_seen, coefficients=self._coefficients,
        )
        if self._loss == "quantile":
            # The quantile loss is smoothed by its own bandwidth, tau.
            scalars = replace(scalars, bandwidth=tau)
        T = self._dtype.type
        problem = Problem(
            X=self._expanded_design(X), y=y, w=w,
            beta_hat=self._coefficients, J=self._information, W=scalars.cumulative_weight,
            tau=T(tau), h=T(scalars.bandwidth), scalars=scalars,
            loss=self._loss, quantile=self._quantile,
        )

        if penalty == "l1":
            result = proximal_iterations(problem, max_iter=max_iter, tolerance=tol)
        else:
            result = newton_iterations(
                problem, max_iter=max_iter, tolerance=tol, ridge=ridge,
                information_symmetric=self._information_symmetric,
                full_step_first=self._n_samples_seen != 0,
            )

        beta = result.coefficients
        residual = result.final_residual
        if residual is None:
            residual = problem.y - problem.X @ beta
        information = next_information(problem, residual)

        objective = result.objective
        if penalty == "l1":
            l1_norm = float(np.sum(np.abs(beta[: scalars.n_penalized]), dtype=np.float64))
            objective = objective + scalars.lambda_value * l1_norm

        # Commit.
        self._coefficients = np.array(beta, dtype=self._dtype)
        self._information = np.array(information, dtype=self._dtype)
        self._n_samples_seen += n
        self._batch_count += 1
        self._previous_lambda = scalars.lambda_value
        self._weight_sum = scalars.cumulative_weight

        out = self.state()
        out["state_is_detached"] = True
        out["iterations"] = int(result.iterations)
        out["converged"] = bool(result.converged)
        out["used_regularized_fallback"] = bool(result.used_regularized_fallback)
        out["objective"] = float(objective)
        out["lambda_value"] = float(scalars.lambda_value)
        out["bandwidth"] = float(scalars.bandwidth)
        if scores is not None:
            out["scores"] = score_sums(problem.X, residual, w, problem.tau,
                                       meat=scores == "meat", quantile=self._quantile)
        if residual_summary:
            out["residual_summary"] = batch_residual_summary(problem, result.initial_residual, residual)
        return out

    # -- prediction -----------------------------------------------------------

    def predict(self, x_design, n_features_in, fit_intercept) -> np.ndarray:
        """X beta, with the intercept column appended when X holds the raw features."""
        n_features_in = int(n_features_in)
        X = self._as_array(x_design, "X_design", 2)
        self._check_features(n_features_in, bool(fit_intercept))
        if X.shape[0] == 0 or X.shape[1] not in (self._p, n_features_in):
            raise ValueError("prediction shape does not match engine parameters")
        return np.ascontiguousarray(self._expanded_design(X) @ self._coefficients)

    # -- checkpoints ----------------------------------------------------------

    def state(self) -> dict:
        """The renewable state as new arrays (information row-major) and counters."""
        return {
            "coefficients": self._coefficients.copy(),
            "information": self._information.copy(),
            "n_samples_seen": int(self._n_samples_seen),
            "batch_count": int(self._batch_count),
            "previous_lambda": float(self._previous_lambda),
            "weight_sum": float(self._weight_sum),
        }

    def restore(self, coefficients, information, n_samples_seen, batch_count, previous_lambda, weight_sum) -> None:
        """Replace the state by a checkpoint that this engine could have produced."""
        p = self._p
        coefficients = np.asarray(coefficients)
        information = np.asarray(information)
        if coefficients.dtype != self._dtype or coefficients.ndim != 1:
            raise TypeError("coefficients must be a NumPy array with the engine dtype")
        if information.dtype != self._dtype or information.ndim != 2:
            raise TypeError("information must be a NumPy array with the engine dtype")
        if coefficients.shape != (p,) or information.shape != (p, p):
            raise ValueError(f"state shapes must be ({p},) and ({p}, {p})")
        n_samples_seen, batch_count = int(n_samples_seen), int(batch_count)
        previous_lambda, weight_sum = float(previous_lambda), float(weight_sum)
        if not (0 <= n_samples_seen <= INT64_MAX and 0 <= batch_count <= INT64_MAX):
            raise ValueError("state counters must be non-negative")
        if not (math.isfinite(previous_lambda) and previous_lambda >= 0):
            raise ValueError("previous_lambda must be finite and non-negative")
        if not (math.isfinite(weight_sum) and weight_sum >= 0):
            raise ValueError("weight_sum must be finite and non-negative")
        if n_samples_seen != 0 and weight_sum == 0:
            raise ValueError("weight_sum must be positive once samples have been seen")
        if not np.all(np.isfinite(coefficients)):
            raise ValueError("restored coefficients must be finite")
        if not np.all(np.isfinite(information)):
            raise ValueError("restored information must be finite")

        self._coefficients = np.array(coefficients, dtype=self._dtype, order="C")
        self._information = np.array(information, dtype=self._dtype, order="C")
        self._information_symmetric = bool(np.array_equal(information, information.T))
        self._n_samples_seen = n_samples_seen
        self._batch_count = batch_count
        self._previous_lambda = previous_lambda
        self._weight_sum = weight_sum
