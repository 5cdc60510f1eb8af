"""NativeProxyChain: an ordered list of proxy configurations."""

import pytest

import velotra_sdk._velotra_sdk as m
from waits import within
from velotra_sdk import exceptions


def proxy(name, *command):
    return m.ProxyConfig(name, list(command))


async def listed(chain):
    return [(p.name, p.command) for p in await within(chain.list())]


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda c: c.add(("name", ["cmd"])), TypeError, r"^argument 'proxy': .*ProxyConfig"),
        (lambda c: c.add(), TypeError, r"^NativeProxyChain\.add\(\)"),
        (lambda c: c.insert(-1, proxy("p")), OverflowError, None),
        (lambda c: c.insert(2**64, proxy("p")), OverflowError, None),
        (lambda c: c.insert("0", proxy("p")), TypeError, r"^argument 'index': "),
        (lambda c: c.insert(0, "p"), TypeError, r"^argument 'proxy': .*ProxyConfig"),
        (lambda c: c.build(True), TypeError, r"^NativeProxyChain\.build\(\)"),
    ],
)
def test_argument_errors_raise_at_the_call(call, error, match):
    # No running loop here: an error from the loop check would mean the arguments were not checked first.
    with pytest.raises(error, match=match):
        call(m.NativeProxyChain())


@pytest.mark.asyncio
async def test_add_appends_and_list_keeps_order_and_repeats():
    chain = m.NativeProxyChain()
    same = proxy("same", "run", "--flag")
    for p in (proxy("first", "a"), same, same, proxy("last")):
        assert await within(chain.add(p)) == ()
    assert await listed(chain) == [("first", ["a"]), ("same", ["run", "--flag"]), ("same", ["run", "--flag"]), ("last", [])]


@pytest.mark.asyncio
async def test_insert_positions():
    chain = m.NativeProxyChain()
    assert await within(chain.insert(0, proxy("b"))) == ()
    assert await within(chain.insert(1, proxy("d"))) == ()  # at the length: appends
    assert await within(chain.insert(0, proxy("a"))) == ()
    assert await within(chain.insert(index=2, proxy=proxy("c"))) == ()
    assert [name for name, _ in await listed(chain)] == ["a", "b", "c", "d"]


@pytest.mark.asyncio
@pytest.mark.parametrize("existing,index", [(0, 1), (2, 3), (1, 2**64 - 1)])
async def test_insert_past_the_end(existing, index):
    chain = m.NativeProxyChain()
    for i in range(existing):
        await within(chain.add(proxy(f"p{i}")))
    with pytest.raises(exceptions.ProxyError) as caught:
        await within(chain.insert(index, proxy("x")))
    assert caught.value.args == (f"proxy error: index {index} out of range (chain length: {existing})",)
    assert len(await within(chain.list())) == existing


@pytest.mark.asyncio
async def test_build_checks_only_that_the_chain_is_not_empty():
    chain = m.NativeProxyChain()
    with pytest.raises(exceptions.ProxyError) as caught:
        await within(chain.build())
    assert caught.value.args == ("proxy error: proxy chain is empty",)
    await within(chain.add(proxy("p", "cmd")))
    assert await within(chain.build()) == ()
    assert await within(chain.build()) == ()
    assert await listed(chain) == [("p", ["cmd"])]
    assert await within(chain.clear()) == ()
    assert await within(chain.clear()) == ()
    with pytest.raises(exceptions.ProxyError):
        await within(chain.build())


@pytest.mark.asyncio
async def test_list_returns_new_independent_objects():
    chain = m.NativeProxyChain()
    given = proxy("p", "cmd")
    await within(chain.add(given))
    first, second = await within(chain.list()), await within(chain.list())
    assert first is not second and first[0] is not second[0] and first[0] is not given
    assert (first[0].name, first[0].command) == (second[0].name, second[0].command)
    first.append(proxy("extra"))
    first[0].command.append("changed")
    assert await listed(chain) == [("p", ["cmd"])]


@pytest.mark.asyncio
async def test_operations_awaited_in_turn_take_effect_in_call_order():
    chain = m.NativeProxyChain()
    for i in range(50):
        await within(chain.insert(0, proxy(str(i))))
    assert [name for name, _ in await listed(chain)] == [str(i) for i in reversed(range(50))]
