"""`FrameStackBuilder`: the function stack of a live frame of user code, the key of every recorded state.

A stack reads outermost first: "main", then per user function call its name and
a digest of the calling frame, each followed by the loops around the current
line inside that function.  The monitoring scanner and the return capture ask
for it at every event, so each frame position is walked once per scan and
answered from a cache afterwards.
"""

from __future__ import annotations

import threading
from collections import deque
from types import FrameType

from astroid import nodes

from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import find_all_enclosing_loop_astroid
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry

FrameKey = tuple[tuple[int, int, int], ...]


class FrameStackBuilder:
    """Builds and caches function stacks by frame key (identity, reuse count, instruction)."""

    def __init__(
        self,
        parsers: ParserRegistry,
        user_functions: UserFunctionRegistry,
        frame_registry: FrameRegistry,
        default_base_frame: FrameType | None = None,
    ) -> None:
        self.parsers = parsers
        self.frame_registry = frame_registry
        self._frame_stack_cache: dict[FrameKey, tuple[str, ...]] = {}
        self._frame_stack_cache_lock = threading.Lock()
        self._default_base_frame = default_base_frame
        self.user_functions = user_functions
        # Rendering a loop renders its whole body: each header text is made once.
        self._loop_elements: dict[nodes.NodeNG, str] = {}

    def clear_cache(self) -> None:
        with self._frame_stack_cache_lock:
            self._frame_stack_cache.clear()
            self._loop_elements.clear()

    def _loop_element(self, loop: nodes.NodeNG) -> str:
        element = self._loop_elements.get(loop)
        if element is None:
            header = loop.as_string().split("\n", 1)[0]
            element = self._loop_elements[loop] = f"{header},#{loop.lineno}"
        return element

    def create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        """The function stack of ``caller_frame``, outermost element first."""
        frame_key = FrameUtils.build_frame_key(frame=caller_frame, frame_resuse_dict=self.frame_registry)
        with self._frame_stack_cache_lock:
            cached = self._frame_stack_cache.get(frame_key)
        if cached is not None:
            return cached

        stack: deque[str] = deque()
        current = caller_frame
        # The asyncio caller search never revisits a frame within one walk by
        # design; the guard makes a cycle end the walk rather than hang it.
        visited: set[int] = set()
        while id(current) not in visited:
            visited.add(id(current))
            caller_frame_f_back = FrameUtils.get_back_frame(current, self._default_base_frame)
            if caller_frame_f_back is None:
                break
            ast_for_frame = self.parsers.get(current)
            if ast_for_frame is not None:
                lineno = current.f_lineno
                cur_func = ast_for_frame.get_func_name(lineno)
                for_stack = find_all_enclosing_loop_astroid(ast_for_frame.line_mappings.get(lineno))
                # Innermost first, put left one by one: the outermost loop ends leftmost.
                stack.extendleft(self._loop_element(loop) for loop in for_stack)
                self.user_functions.add(cur_func)
            else:
                cur_func = FrameConstants.MAIN_FUNC
            # One leading "main": the walk ends at the code that runs the user's script.
            if stack and cur_func == FrameConstants.MAIN_FUNC and stack[0] == FrameConstants.MAIN_FUNC:
                break
            if cur_func != FrameConstants.MAIN_FUNC:
                seed = id(current) + caller_frame_f_back.f_lasti + self.frame_registry[current]
                calling_frame_hash = FrameUtils.create_hash_from_frame(caller_frame_f_back, seed=seed)
                cur_func = f"{cur_func},{calling_frame_hash}"
            stack.appendleft(cur_func)
            current = caller_frame_f_back

        val = tuple(stack)
        with self._frame_stack_cache_lock:
            self._frame_stack_cache[frame_key] = val
        return val
