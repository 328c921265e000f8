-- Reference schema of the four tables that zandrel reads and writes. The agent
-- itself never creates or alters tables: this file serves development, tests
-- and operators who set up a database for it. Loaded by scripts/mariadb.sh.
--
-- `user` holds exactly the 28 columns that the full-row record reads, in that
-- order: a row read with "select *" must map column for column. An account has
-- one row per role it belongs to (group_name names the role), or one row with
-- a NULL or empty group_name when it belongs to none; account_id is therefore
-- indexed, not unique.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `user` (
  `id`                   BIGINT        NOT NULL AUTO_INCREMENT,
  `account_id`           VARCHAR(128)  NULL,
  `name`                 VARCHAR(128)  NULL,
  `real_name`            VARCHAR(128)  NULL,
  `sn`                   VARCHAR(128)  NULL,
  `gender`               VARCHAR(16)   NULL,
  `email`                VARCHAR(255)  NULL,
  `id_card_number`       VARCHAR(64)   NULL,
  `description`          VARCHAR(1024) NULL,
  `telephone_number`     VARCHAR(64)   NULL,
  `phone`                VARCHAR(64)   NULL,
  `mobile`               VARCHAR(64)   NULL,
  `employee_number`      VARCHAR(64)   NULL,
  `employee_type`        VARCHAR(64)   NULL,
  `organize`             VARCHAR(255)  NULL,
  `supporter_corp_name`  VARCHAR(255)  NULL,
  -- Validity dates as the platform sends them: opaque text, stored unchanged.
  `start_time`           VARCHAR(64)   NULL,
  `end_time`             VARCHAR(64)   NULL,
  `password`             VARCHAR(255)  NULL,
  `password_sha512`      VARCHAR(255)  NULL,
  `change_password_flag` BIGINT        NULL,
  `password_expiration`  DATETIME      NULL,
  `status`               VARCHAR(32)   NULL,
  `user_expiration`      DATETIME      NULL,
  `group_name`           VARCHAR(128)  NULL,
  `profile`              VARCHAR(1024) NULL,
  `create_time`          DATETIME      NULL DEFAULT CURRENT_TIMESTAMP,
  `update_time`          DATETIME      NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_user_account_id` (`account_id`),
  KEY `idx_user_group_name` (`group_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per role. A second insert of an existing name fails with error 1062.
CREATE TABLE IF NOT EXISTS `group` (
  `id`          BIGINT        NOT NULL AUTO_INCREMENT,
  `name`        VARCHAR(128)  NOT NULL,
  `description` VARCHAR(1024) NULL,
  `create_time` DATETIME      NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Single-sign-on sessions, written by another system; the agent only reads
-- the account of a ticket (access_token).
CREATE TABLE IF NOT EXISTS `session` (
  `id`           BIGINT       NOT NULL AUTO_INCREMENT,
  `account_id`   VARCHAR(128) NULL,
  `access_token` VARCHAR(255) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_session_access_token` (`access_token`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Audit rows, insert only.
CREATE TABLE IF NOT EXISTS `4a_log` (
  `id`        BIGINT       NOT NULL AUTO_INCREMENT,
  `SubUser`   VARCHAR(128) NULL,
  `App`       VARCHAR(64)  NULL,
  `Sip`       VARCHAR(64)  NULL,
  `AppModule` VARCHAR(64)  NULL,
  `OpType`    VARCHAR(32)  NULL,
  `OpText`    VARCHAR(512) NULL,
  `LogTime`   DATETIME     NULL,
  PRIMARY KEY (`id`),
  KEY `idx_4a_log_subuser` (`SubUser`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
