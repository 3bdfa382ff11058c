-- Baseline of the analysis store.  A new store gets its tables from the record
-- classes and only records this file; later files change the schema of stores
-- that already exist.  Every semicolon ends a statement, comments included.
SELECT 1;
