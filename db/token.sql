-- Tokens shared by every agent on this database (auth.tokenStore: database).
-- Loaded after db/schema.sql by scripts/mariadb.sh and scripts/cluster.sh; the
-- agent never creates it.
--
-- A row holds the lowercase hexadecimal SHA-256 of a token, never the token.
-- Both times come from the database's clock (now(6)): a token is live while
-- expires_at is later than now(6), whichever agent asks. After each insert an
-- agent deletes the rows older than the newest auth.maxTokens (by issued_at)
-- and the expired ones, a bounded number per login, through the two indexes.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `zandrel_token` (
  `token_hash` CHAR(64)    CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `issued_at`  DATETIME(6) NOT NULL,
  `expires_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`token_hash`),
  KEY `idx_zandrel_token_issued_at` (`issued_at`),
  KEY `idx_zandrel_token_expires_at` (`expires_at`)
) ENGINE=InnoDB;
