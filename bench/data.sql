-- Data of bench/run, loaded into an empty reference schema: 10,000 accounts
-- ba-1 .. ba-10000 with one row each, in 50 roles: br-big holds ba-1 ..
-- ba-2000 (the role of 2,000 members) and br-1 .. br-49 share the rest;
-- 950 roles br-50 .. br-999 without members (1,000 roles in all);
-- 10,000 single-sign-on sessions bt-N -> ba-N. Uses the Sequence engine
-- (seq_1_to_N), built into MariaDB.
SET NAMES utf8mb4;

INSERT INTO `group` (`name`, `description`, `create_time`)
  SELECT CONCAT('br-', seq), 'bench role', '2024-01-01 00:00:00' FROM seq_1_to_49;
INSERT INTO `group` (`name`, `description`, `create_time`)
  VALUES ('br-big', 'bench role of 2,000 members', '2024-01-01 00:00:00');
INSERT INTO `group` (`name`, `description`, `create_time`)
  SELECT CONCAT('br-', seq), 'bench role without members', '2024-01-01 00:00:00'
  FROM seq_50_to_999;

INSERT INTO `user` (`account_id`, `name`, `real_name`, `email`, `mobile`, `employee_number`,
  `organize`, `description`, `start_time`, `end_time`, `status`, `group_name`)
  SELECT CONCAT('ba-', seq), CONCAT('name-', seq), CONCAT('Bench User ', seq),
         CONCAT('ba-', seq, '@example.com'), CONCAT('138', 10000000 + seq), CONCAT('E', seq),
         'Network Operations', 'bench account', '2024-01-01 00:00:00', '2034-01-01 00:00:00',
         'active', IF(seq <= 2000, 'br-big', CONCAT('br-', 1 + seq % 49))
  FROM seq_1_to_10000;

INSERT INTO `session` (`account_id`, `access_token`)
  SELECT CONCAT('ba-', seq), CONCAT('bt-', seq) FROM seq_1_to_10000;
