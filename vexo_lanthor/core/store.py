"""The attribute-style blackboard that a pipeline or snapshot shares with its steps.

Pipelines and snapshots create stores (a pipeline built on another makes its
store a child of the other's); their steps read and write plain attributes.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

# Entries left out of a store's pickled state: large, and rebuilt by whoever
# restores the pipeline.
NO_PICKLE_ITEMS = frozenset({"model", "dataset", "repaired_datasets"})


class Store:
    """A very basic store implementation

    Presently an in-memory store.
    """

    def __init__(self, parent_store: Store | None = None):
        # Written straight into the instance dict: __setattr__ would file them
        # as data entries.
        fields = self.__dict__
        fields["_db"] = {}
        fields["_parent_store"] = parent_store
        fields["_pipeline_name"] = None

    def set_default(self, field, default_value) -> None:
        """Set default value for a given field if not present

        :param field: String, name of field.
        :param default_value: Any, value if field not already present.
        """
        # "Present" means readable by any route, the parent chain included, so
        # a name only a parent holds is not shadowed in the child.
        try:
            getattr(self, field)
        except AttributeError:
            setattr(self, field, default_value)

    def set_pipeline(self, pipeline: Pipeline) -> None:
        """Associate a pipeline with this store by name"""
        self.__dict__["_pipeline_name"] = pipeline.name.lower()

    def __setattr__(self, name: str, value: object) -> None:
        """Store an attribute in the data store"""
        if name == "_pipeline_name":
            self.__dict__["_pipeline_name"] = value
        else:
            self.__dict__["_db"][name] = value

    def __getattr__(self, name: str) -> object:
        """Get an attribute from the data store or this store if the name matches.

        :param name: Str name of the attribute to get.
        :returns: Object stored against this name.
        :raises: AttributeError if `name` is missing.
        """
        # The internal fields are read from the instance dict, never through
        # this method, so a half-restored store (during unpickling) cannot
        # recurse into itself.
        fields = self.__dict__
        pipeline_name = fields.get("_pipeline_name")
        if pipeline_name is not None and name == pipeline_name:
            return self
        try:
            return fields.get("_db", {})[name]
        except KeyError:
            parent = fields.get("_parent_store")
            if parent is None:
                raise AttributeError(name)
        return getattr(parent, name)

    def get(self, name: str, default: object) -> object:
        """Get a value from the store, if not present, then the default value is returned"""
        try:
            return getattr(self, name)
        except AttributeError:
            return default

    def __delattr__(self, name: str) -> None:
        """Remove an item from the store

        >>> store = Store()
        >>> store.data = [1, 2, 3]
        >>> del store.data
        """
        try:
            del self.__dict__["_db"][name]
        except KeyError:
            raise AttributeError(name)

    def __getstate__(self) -> dict:
        """Get the store's content for pickling to the db"""
        fields = self.__dict__
        return {
            "_db": {key: value for key, value in fields["_db"].items() if key not in NO_PICKLE_ITEMS},
            "_pipeline_name": fields["_pipeline_name"],
            "_parent_store": fields["_parent_store"],
        }

    def __setstate__(self, state: dict) -> None:
        """Restore the store's state from the db"""
        fields = self.__dict__
        fields.update(state)
        # A state written by another version may lack a field: start it empty.
        fields.setdefault("_db", {})
        fields.setdefault("_parent_store", None)
        fields.setdefault("_pipeline_name", None)
