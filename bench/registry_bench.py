"""Throughput of awaitable calls through the asyncio bridge, on the three registries.

Prints calls per second for: a trivial call awaited one at a time (the bridge's round trip), the same
with many calls in flight, a tool invocation (JSON in, coroutine on the loop, JSON out) and a hook
dispatch through a plain and an async hook."""

import asyncio
import time

import velotra_sdk._velotra_sdk as m


async def rate(label, make_call, total, in_flight):
    async def worker(n):
        for _ in range(n):
            await make_call()

    start = time.perf_counter()
    await asyncio.gather(*(worker(total // in_flight) for _ in range(in_flight)))
    elapsed = time.perf_counter() - start
    print(f"{label:<44} {total / elapsed:>12,.0f} calls/s  ({total} calls, {in_flight} in flight)")


async def main():
    chain = m.NativeProxyChain()
    await chain.add(m.ProxyConfig("p", ["cmd"]))

    tools = m.NativeToolRegistry()

    async def echo(**kw):
        return kw

    await tools.register(m.ToolDefinition("echo", "", "{}"), echo)

    hooks = m.NativeHookDispatcher()
    await hooks.register(m.HookType.PreToolUse, lambda ctx: None)

    async def passthrough(ctx):
        return ctx

    await hooks.register(m.HookType.PreToolUse, passthrough, 1)

    await rate("NativeProxyChain.build, sequential", chain.build, 20_000, 1)
    await rate("NativeProxyChain.build, concurrent", chain.build, 50_000, 100)
    await rate("NativeToolRegistry.invoke, sequential", lambda: tools.invoke("echo", '{"a": 1}'), 10_000, 1)
    await rate("NativeToolRegistry.invoke, concurrent", lambda: tools.invoke("echo", '{"a": 1}'), 20_000, 100)
    await rate("NativeHookDispatcher.dispatch, two hooks", lambda: hooks.dispatch(m.HookType.PreToolUse, '{"k": 1}'),
               10_000, 10)


asyncio.run(main())
