"""velmora search: a web search through the agent tool, printed as the model would see it."""

import sys

from velmora.commands._args import whole
from velmora.commands._shared import fail, terminal_safe


def register(sub) -> None:
    parser = sub.add_parser("search", help="search the web (DuckDuckGo)")
    parser.add_argument("query", nargs="+", metavar="QUERY", help="what to search for")
    parser.add_argument("--max-results", type=whole(1), default=5, metavar="N", help="at most N results (default 5)")
    parser.set_defaults(run=run)


def run(args) -> int:
    from velmora.tools.search import WebSearchTool

    # More results than a 64-bit count can hold are as many as there are.
    count = min(args.max_results, sys.maxsize)
    result = WebSearchTool().execute(query=" ".join(args.query), max_results=count)
    if not result.success:
        return fail(result.error or "the search failed")
    # A reply may carry lone surrogates (JSON escapes); they print as "?" instead of failing.
    print(terminal_safe(result.content.encode("utf-8", "replace").decode("utf-8")))
    return 0
