ALTER TABLE `videos` DROP COLUMN `task_id`;
