import pytest
import support


@pytest.fixture(scope="session")
def big(tmp_path_factory):
    """Two and a half pieces of lines, the last one short and without a line end."""
    data = b"".join(b"%08d the quick brown fox\n" % i for i in range(5 * support.PIECE // 2 // 26)) + b"tail"
    path = str(tmp_path_factory.mktemp("big") / "big.txt")
    with open(path, "wb") as f:
        f.write(data)
    return path, data
