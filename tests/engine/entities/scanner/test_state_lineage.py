from vexo_lanthor.engine.entities.scanner.base_state_objects import FunctionMapping, UnstructuredState


def state(*names, line_no=1, function=None):
    mapping = None if function is None else FunctionMapping(function_name=function)
    return UnstructuredState(line_no=line_no, value=object(), names=set(names), parent_func_mapping=mapping)


def link(child, *parents):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)


def node_line(s, label):
    return f'{s._to_node_str()} [shape="circle", label="{label}", fontsize=12]\n'


def test_single_state():
    a = state("df")
    assert a.lineage == "digraph G {\n" + node_line(a, "df") + "\n\n" + "\n}"
    assert a._to_node_str() == "node_" + str(a.state_id).replace("-", "")
    assert a._to_node_str() == a._to_node_str()


def test_link_points_from_parent_to_child():
    b = state("raw", line_no=1)
    a = state("clean", line_no=2, function="clean")
    link(a, b)
    expected = (
        "digraph G {\n" + node_line(b, "raw") + node_line(a, "clean") + "\n\n"
        + f'{b._to_node_str()} -> {a._to_node_str()}[label="clean"]\n' + "\n}"
    )
    assert a.lineage == expected


def test_labels():
    parent = state(line_no=1)
    child = state("b", "a", line_no=2)
    link(child, parent)
    text = child.lineage
    assert node_line(parent, "") in text and node_line(child, "a,\nb") in text
    assert '[label="none"]' in text
    child.parent_func_mapping = FunctionMapping()
    assert '[label="Anonymous"]' in child.lineage


def test_diamond_draws_each_state_and_link_once():
    top, left, right, bottom = state("t"), state("l"), state("r"), state("b")
    link(left, top)
    link(right, top)
    link(bottom, left, right)
    text = bottom.lineage
    assert text.count("shape=") == 4 and text.count(" -> ") == 4
    assert text.count(f'{top._to_node_str()} [shape') == 1


def test_cycle_is_drawn_once():
    a, b = state("a"), state("b")
    link(a, b)
    link(b, a)
    text = a.lineage
    assert text.count("shape=") == 2 and text.count(" -> ") == 2


def test_long_chain_needs_no_recursion():
    states = [state(f"s{i}", line_no=i) for i in range(3000)]
    for child, parent in zip(states[1:], states):
        link(child, parent)
    assert states[-1].lineage.count(" -> ") == 2999
