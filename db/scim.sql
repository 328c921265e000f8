-- The SCIM service's own data: each user's or group's externalId, the
-- identifier the identity provider gives it. Loaded after db/schema.sql by
-- scripts/mariadb.sh and scripts/cluster.sh; the agent never creates it.
--
-- A row belongs to one resource: `resource_type` is 'User' (resource_id is
-- the account_id) or 'Group' (resource_id is the role name). Both ids compare
-- by their exact bytes, as the service names resources: an id that differs
-- only in letter case or trailing blanks is another resource. The agent
-- writes and deletes a row in the transaction or unit that writes or deletes
-- its resource; a resource without an externalId has no row. Lookups by
-- externalId (the filter `externalId eq "..."`) use the second key.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `zandrel_external_id` (
  `resource_type` VARCHAR(8)   CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `resource_id`   VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `external_id`   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (`resource_type`, `resource_id`),
  KEY `idx_zandrel_external_id_external_id` (`resource_type`, `external_id`)
) ENGINE=InnoDB;
