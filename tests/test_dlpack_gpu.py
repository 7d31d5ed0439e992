"""update_device / predict_device with tensors of real CUDA producers.

These run only on a build for real GPUs with CuPy or PyTorch installed and a
usable device; everywhere else they skip and say why.
"""

import numpy as np
import pytest

from test_update_predict import UPDATE_KEYS, batch, update_args

from velomar._native_cuda import NativeCudaEngine

DEVICE_KEYS = UPDATE_KEYS[:7] + ["input_transport"] + UPDATE_KEYS[7:]


def expand(x):
    return np.ascontiguousarray(np.hstack([x, np.ones((len(x), 1), x.dtype)]))


def _real_cuda_producer(name):
    try:
        import velomar._velomar_cuda_emulator  # noqa: F401
    except ImportError:
        pass
    else:  # emulated device memory is not a real GPU's
        pytest.skip("this build runs on the emulated device; real CUDA tensors need "
                    "the CUDA build and a GPU")
    module = pytest.importorskip(name, reason=f"{name} is not installed")
    if name == "torch" and not module.cuda.is_available():
        pytest.skip("PyTorch has no usable CUDA device")
    if name == "cupy":
        try:
            module.cuda.runtime.getDeviceCount()
        except Exception as error:  # noqa: BLE001
            pytest.skip(f"CuPy has no usable CUDA device: {error}")
    return module


@pytest.mark.parametrize("name", ["cupy", "torch"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("expanded", [False, True], ids=["raw", "expanded"])
def test_real_gpu_producers_match_the_host_update(name, weighted, expanded):
    module = _real_cuda_producer(name)
    if name == "cupy":
        to_device = module.asarray
    else:
        def to_device(a):
            return module.from_numpy(a).cuda()
    x, y = batch()
    design = expand(x) if expanded else x
    weights = np.linspace(0.5, 1.5, 40) if weighted else None
    host = NativeCudaEngine("float64", 4).update(**update_args(design, y, sample_weight=weights))
    engine = NativeCudaEngine("float64", 4)
    result = engine.update_device(**update_args(
        to_device(design), to_device(y),
        sample_weight=to_device(weights) if weighted else None))
    assert list(result) == DEVICE_KEYS
    for key in UPDATE_KEYS:
        if isinstance(host[key], np.ndarray):
            np.testing.assert_allclose(result[key], host[key], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(engine.predict_device(to_device(design), 3, True),
                               engine.predict(design, 3, True), rtol=1e-12, atol=1e-12)
