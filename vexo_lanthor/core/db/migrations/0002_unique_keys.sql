-- Unique keys for the rows that writers look up and create when missing: scan
-- types by name, data rows by name and checksum, model rows by architecture
-- and label, projects by name, chart summaries by checksum.  Writers racing on
-- a first row used to store duplicates, after which every lookup of that key
-- failed.  The duplicates are merged first: the oldest row of each key stays,
-- and rows that pointed at a removed duplicate point at it instead.  Rows with
-- a missing key value are never duplicates of each other and stay as they are.
-- Every semicolon ends a statement, comments included.

-- Scan types: the oldest is the lowest id.
CREATE TEMPORARY TABLE merge_scantype AS
SELECT id AS old_id, keep_id FROM (
    SELECT id, first_value(id) OVER (PARTITION BY name ORDER BY id) AS keep_id
    FROM scantype WHERE name IS NOT NULL
) AS ranked WHERE id <> keep_id;

UPDATE scan SET scantype_id = (SELECT keep_id FROM merge_scantype WHERE old_id = scan.scantype_id)
WHERE scantype_id IN (SELECT old_id FROM merge_scantype);

DELETE FROM scantype WHERE id IN (SELECT old_id FROM merge_scantype);

DROP TABLE merge_scantype;

CREATE UNIQUE INDEX IF NOT EXISTS ux_scantype_name ON scantype (name);

-- Data rows carry no creation time: the oldest is the one the earliest
-- snapshot used, then the lowest id.
CREATE TEMPORARY TABLE merge_data AS
SELECT id AS old_id, keep_id FROM (
    SELECT id, first_value(id) OVER (
        PARTITION BY name, hash ORDER BY first_used IS NULL, first_used, id
    ) AS keep_id
    FROM (
        SELECT d.id, d.name, d.hash,
               (SELECT min(s.created) FROM snapshot s WHERE s.data_id = d.id OR s.comparison_data_id = d.id)
                   AS first_used
        FROM data d WHERE d.name IS NOT NULL AND d.hash IS NOT NULL
    ) AS used
) AS ranked WHERE id <> keep_id;

UPDATE snapshot SET data_id = (SELECT keep_id FROM merge_data WHERE old_id = snapshot.data_id)
WHERE data_id IN (SELECT old_id FROM merge_data);

UPDATE snapshot SET comparison_data_id = (SELECT keep_id FROM merge_data WHERE old_id = snapshot.comparison_data_id)
WHERE comparison_data_id IN (SELECT old_id FROM merge_data);

-- A data row has one build configuration.  A kept row that has its own keeps
-- it, and its duplicates' configurations are unlinked (as the store unlinks a
-- replaced one).  A kept row without one takes the configuration of its
-- duplicates with the lowest id.
UPDATE dataconfig SET data_id = NULL
WHERE data_id IN (SELECT old_id FROM merge_data)
  AND EXISTS (
      SELECT 1 FROM dataconfig kept
      WHERE kept.data_id = (SELECT keep_id FROM merge_data WHERE old_id = dataconfig.data_id)
  );

UPDATE dataconfig SET data_id = (SELECT keep_id FROM merge_data WHERE old_id = dataconfig.data_id)
WHERE data_id IN (SELECT old_id FROM merge_data);

UPDATE dataconfig SET data_id = NULL
WHERE data_id IN (SELECT keep_id FROM merge_data)
  AND id <> (SELECT min(other.id) FROM dataconfig other WHERE other.data_id = dataconfig.data_id);

DELETE FROM data WHERE id IN (SELECT old_id FROM merge_data);

DROP TABLE merge_data;

CREATE UNIQUE INDEX IF NOT EXISTS ux_data_name_hash ON data (name, hash);

-- Model rows: the oldest by creation time, then the lowest id.
CREATE TEMPORARY TABLE merge_model AS
SELECT id AS old_id, keep_id FROM (
    SELECT id, first_value(id) OVER (
        PARTITION BY architecture, label ORDER BY created IS NULL, created, id
    ) AS keep_id
    FROM model WHERE architecture IS NOT NULL AND label IS NOT NULL
) AS ranked WHERE id <> keep_id;

UPDATE snapshot SET model_id = (SELECT keep_id FROM merge_model WHERE old_id = snapshot.model_id)
WHERE model_id IN (SELECT old_id FROM merge_model);

DELETE FROM model WHERE id IN (SELECT old_id FROM merge_model);

DROP TABLE merge_model;

CREATE UNIQUE INDEX IF NOT EXISTS ux_model_architecture_label ON model (architecture, label);

-- Projects: the oldest by creation time, then the lowest id (the row that
-- opening the project by name already chose).  Its duplicates' snapshots and
-- contributors move to it.
CREATE TEMPORARY TABLE merge_project AS
SELECT id AS old_id, keep_id FROM (
    SELECT id, first_value(id) OVER (PARTITION BY name ORDER BY created IS NULL, created, id) AS keep_id
    FROM project WHERE name IS NOT NULL
) AS ranked WHERE id <> keep_id;

UPDATE snapshot SET project_id = (SELECT keep_id FROM merge_project WHERE old_id = snapshot.project_id)
WHERE project_id IN (SELECT old_id FROM merge_project);

UPDATE contributor SET project_id = (SELECT keep_id FROM merge_project WHERE old_id = contributor.project_id)
WHERE project_id IN (SELECT old_id FROM merge_project);

DELETE FROM project WHERE id IN (SELECT old_id FROM merge_project);

DROP TABLE merge_project;

CREATE UNIQUE INDEX IF NOT EXISTS ux_project_name ON project (name);

-- Chart summaries are computed from the content alone: the oldest stays.
DELETE FROM chartsubmission WHERE id IN (
    SELECT id FROM (
        SELECT id, first_value(id) OVER (PARTITION BY hash ORDER BY created IS NULL, created, id) AS keep_id
        FROM chartsubmission WHERE hash IS NOT NULL
    ) AS ranked WHERE id <> keep_id
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_chartsubmission_hash ON chartsubmission (hash)
