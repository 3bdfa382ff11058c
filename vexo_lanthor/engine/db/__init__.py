"""The engine's local SQL store: connection and sessions (``db``), migrations
(``migrate``), the JSON column serializer (``serializer``) and the tables
(``models``).  Importing the package opens nothing."""
