-- Sample data for development and tests: a handful of accounts, roles and
-- single-sign-on sessions that show each shape the agent meets.
--
--   u1001  in no role (group_name NULL)
--   u1002  in two roles (two rows, copies but for id and group_name)
--   u1003  in no role (group_name ''), NULL and empty text columns
--   u1004  in one role
--
--   ticket-one    -> u1001
--   ticket-two    -> u1002 and u1003
--   ticket-ghost  -> u9999, which has no `user` row
--
-- Nothing here is a real person or a real credential.

SET NAMES utf8mb4;

INSERT INTO `group` (`name`, `description`, `create_time`) VALUES
  ('admins',    'Administrators',  '2024-01-02 08:00:00'),
  ('operators', 'Operators',       '2024-01-03 09:30:00'),
  ('auditors',  NULL,              '2024-01-04 10:45:00');

INSERT INTO `user` (`account_id`, `name`, `real_name`, `sn`, `gender`, `email`,
  `id_card_number`, `description`, `telephone_number`, `phone`, `mobile`,
  `employee_number`, `employee_type`, `organize`, `supporter_corp_name`,
  `start_time`, `end_time`, `password`, `password_sha512`,
  `change_password_flag`, `password_expiration`, `status`, `user_expiration`,
  `group_name`, `profile`, `create_time`, `update_time`) VALUES
  ('u1001', 'alice', 'Alice Example', 'Example', 'F', 'alice@example.com',
   'ID-0001', 'first sample account', '010-0000001', '010-1000001', '13800000001',
   'E1001', 'staff', 'Network Operations', 'Example Corp',
   '2024-01-01', '2030-12-31', NULL, NULL,
   0, '2030-12-31 00:00:00', 'active', NULL,
   NULL, 'default', '2024-02-01 12:00:00', '2024-02-01 12:00:00'),
  ('u1002', 'bob', 'Bob Example', 'Example', 'M', 'bob@example.com',
   'ID-0002', '在两个角色中', '010-0000002', '010-1000002', '13800000002',
   'E1002', 'contractor', 'Field Service', 'Example Partner',
   '2024-03-01', '2025-03-01', NULL, NULL,
   1, NULL, 'active', NULL,
   'admins', 'default', '2024-02-02 12:00:00', '2024-02-02 12:00:00'),
  ('u1002', 'bob', 'Bob Example', 'Example', 'M', 'bob@example.com',
   'ID-0002', '在两个角色中', '010-0000002', '010-1000002', '13800000002',
   'E1002', 'contractor', 'Field Service', 'Example Partner',
   '2024-03-01', '2025-03-01', NULL, NULL,
   1, NULL, 'active', NULL,
   'operators', 'default', '2024-02-02 12:00:00', '2024-02-02 12:00:00'),
  ('u1003', '', NULL, NULL, NULL, NULL,
   '', NULL, NULL, '', NULL,
   '', NULL, NULL, NULL,
   NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL,
   '', NULL, NULL, NULL),
  ('u1004', 'dave', NULL, NULL, NULL, 'dave@example.com',
   NULL, NULL, NULL, NULL, '13800000004',
   'E1004', NULL, NULL, NULL,
   NULL, NULL, NULL, NULL,
   NULL, NULL, 'active', NULL,
   'auditors', NULL, '2024-02-04 12:00:00', '2024-02-04 12:00:00');

INSERT INTO `session` (`account_id`, `access_token`) VALUES
  ('u1001', 'ticket-one'),
  ('u1002', 'ticket-two'),
  ('u1003', 'ticket-two'),
  ('u9999', 'ticket-ghost');
